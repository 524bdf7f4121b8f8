// The window's send runner against s3rver and a scripted receiver on an in-memory connection:
// the catalog a send started by the runner offers carries the mirror's URLs, and a send
// without a working mirror offers none (also not an earlier mirror's).
#include "vorna/app/runners/send_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "profilecrypt_fixture.hpp"
#include "s3rver_peer.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/storage/profiles.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The runner ends on this answer instead of trying again, which is how each run here stops after
// one session.
constexpr const char* kRefused = "signal: room: not authorized";

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }

// What the scripted receiver saw of one send.
struct Seen {
  // Stays empty when no catalog page came or it could not be parsed.
  std::optional<core::Catalog> catalog;
  std::string status_while_connected;
  SessionShared at_end;
};

class SendRunner : public core::testing::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    s3_.start();
    sign_in("alice");
    // The peer's own profile, saved under a new id and name. The name is what a job's integration
    // setting is matched with, the id is what the secret is stored under.
    storage::Profile p = s3_.profile;
    p.id = "prof-seeds";
    p.name = "Seeds";
    ASSERT_TRUE(storage::save_profiles({p}));
    ASSERT_TRUE(storage::write_profile_secret(p.id, storage::kS3rverSecret));
    // A file at the top and one in a folder.
    for (auto [rel, seed] : {std::pair{"", 1}, std::pair{"Top/b.bin", 2}}) {
      // The top file keeps an empty relative path in the catalog and goes by its name alone; the
      // other one carries its folder.
      const std::string name = rel[0] ? rel : "a.bin";
      // Size and content both follow from the seed (300'001 bytes for seed 1, 300'002 for seed 2),
      // so the test can rebuild the expected bytes later.
      const fs::path path = testsupport::write_bytes(files_ / name, testsupport::pattern_bytes(300'000 + seed, seed));
      const uint64_t index = catalog::catalog_add_pending(*catalog_, path, rel, fs::file_size(path));
      ASSERT_TRUE(catalog::hash_catalog_file(catalog_, index, path));
      paths_.push_back(path);
    }
  }

  // Starts the runner, serves one send session as the receiver (reads the first catalog page,
  // then leaves), and lets the next connect be refused so the runner ends.
  Seen run(const std::string& integration) {
    auto [dialler, listener] = testsupport::memory_conn_pair();
    SendRunnerJob job;
    job.web_seed_integration = integration;
    job.catalog = catalog_;
    job.progress = transfer::TransferProgress::create();
    job.shared = make_shared_record<SessionShared>();
    job.retry_pause = 10ms;
    job.options.poll_period = 10ms;
    // Shared, so that copies of the connect function count together. The first call hands out the
    // connection, later ones are refused.
    auto connects = std::make_shared<std::atomic<int>>(0);
    job.connect = [connects, conn = dialler](std::chrono::milliseconds) -> rt::Task<Result<send::ReceiverConnection>> {
      if (connects->fetch_add(1) > 0) co_return fail(std::string(kRefused));
      send::ReceiverConnection rc;
      rc.conn = conn;
      rc.confirm_sas = [] { return confirmed(); };
      co_return rc;
    };
    Seen seen;
    // Kept apart because the job is moved away below, while the record is still read after the
    // run.
    auto shared = job.shared;
    // The lambda captures nothing and gets all it needs as parameters, which live as long as the
    // coroutine. The reference to seen holds because block_on waits for the end.
    rt_.block_on([](SendRunnerJob job, std::shared_ptr<testsupport::MemoryConn> listener, Seen& seen,
                    Shared<SessionShared> shared) -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Runs beside the receiver: each side waits for the other's frames, so awaiting the runner
      // first would never get to the part that answers it.
      auto runner = rt::spawn(ex, send_session_runner(std::move(job)));
      auto ctl = co_await listener->accept_bi();
      if (ctl) {
        auto page = co_await wire::read_frame(*ctl->recv);
        if (page && page->type == wire::FrameType::Catalog) {
          auto cat = core::parse_catalog(core::as_text(page->payload));
          if (cat) seen.catalog = std::move(*cat);
        }
        // Read before the receiver leaves, since the refusal that follows puts its own text in
        // this field.
        seen.status_while_connected = shared->copy().status_text;
        (void)co_await ctl->send->finish();
        // Reads on until the sender's side of the stream ends.
        while (co_await wire::read_frame(*ctl->recv)) {
        }
      }
      // The record is final only after the runner has ended, so at_end must not be copied earlier.
      co_await runner.join();
    }(std::move(job), listener, seen, shared));
    seen.at_end = shared->copy();
    return seen;
  }

  storage::S3rverPeer s3_;
  testsupport::TempDir files_{"vorna-runner-files"};
  std::vector<fs::path> paths_;
  catalog::CatalogHandle catalog_ = catalog::catalog_new();
  rt::Runtime rt_{2, 2};
};

TEST_F(SendRunner, OffersTheMirrorsUrlsOnlyWhenMirroringWorked) {
  // An earlier send's process-wide mirror must not reach this one's catalog.
  catalog::install_web_seed_mirror(std::make_shared<const catalog::WebSeedMirror>(
      [](std::string_view name) { return "https://earlier.test/" + std::string(name) + "?sig=old"; }));
  struct Case {
    const char* what;
    std::string integration;
    bool seeds;
    std::string status;  // while connected
  } cases[] = {
      {"integration named ignoring case", " seeds ", true, ""},
      {"no integration set", "", false, ""},
      {"unknown integration", "nope", false, "web-seed mirror failed: no S3 integration named 'nope'"},
  };
  // All cases share one catalog and the working mirror comes first, so the two after it also show
  // that its URLs do not stay behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen = run(c.integration);
    ASSERT_TRUE(seen.catalog) << "the receiver got no catalog page";
    ASSERT_EQ(seen.catalog->files.size(), 2u);
    EXPECT_EQ(seen.status_while_connected, c.status);
    EXPECT_EQ(seen.at_end.phase, 4) << "refused before any file was sent";
    EXPECT_EQ(seen.at_end.status_text, kRefused);
    if (!c.seeds) {
      EXPECT_TRUE(seen.catalog->web_seeds.empty());
      continue;
    }
    ASSERT_EQ(seen.catalog->web_seeds.size(), 2u);
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    for (size_t i = 0; i < 2; ++i) {
      const auto& f = seen.catalog->files[i];
      // The same key the mirror uses: a.bin lies directly in the bucket, the other file under
      // Top/b.bin.
      const std::string key = f.rel_path.empty() ? f.name : f.rel_path;
      const std::string& url = seen.catalog->web_seeds[i];
      SCOPED_TRACE(url);
      // The question mark makes sure the key ends there and the signed query follows.
      EXPECT_NE(url.find("/" + s3_.profile.bucket + "/" + key + "?"), std::string::npos);
      EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
      // The seed serves that file's bytes by range.
      auto part = rt_.block_on(client->send(http::Request(http::Method::Get, url, {{"Range", "bytes=1000-1999"}})));
      ASSERT_TRUE(part) << part.error().message();
      // 206 means the range was honoured; 200 would be the whole file.
      EXPECT_EQ(part->status, 206);
      // File i was written with seed i + 1. The range 1000-1999 includes both ends, so it is the
      // 1000 bytes from 1000 up to, but not including, 2000.
      const auto want = testsupport::pattern_bytes(300'000 + i + 1, i + 1);
      EXPECT_EQ(part->body, std::string(want.begin() + 1000, want.begin() + 2000));
    }
  }
  // The mirror is process-wide, so it is taken out again for the tests that follow.
  catalog::install_web_seed_mirror(nullptr);
}

}  // namespace
}  // namespace vorna::app
