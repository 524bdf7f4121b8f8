// Uploads through the object-store client (one put up to 8 MiB, the multipart writer above)
// and through our signed multipart upload when the storage is bound to local addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "test_bytes.hpp"
#include "fake_s3_peer.hpp"
#include "profilecrypt_fixture.hpp"
#include "vorna/storage/upload.hpp"

namespace vorna::storage {
namespace {

using testing::pattern;

namespace fs = std::filesystem;
// Uploads files of chosen sizes through each path, then checks the fake server's request log, the
// bytes read back and the progress calls. One table drives the S3 and local-folder cases, and the
// interface list set on the client selects the bound path. Every case writes the same object, so
// request counts start from a mark taken just before its upload.
constexpr uint64_t MiB = 1 << 20;

class Upload : public core::testing::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    s3_.start();
  }
  // Counts the log entries from index `from` on that contain `what`. An entry counts once, however
  // often the text occurs in it.
  size_t count(const std::string& what, size_t from) {
    auto log = s3_.log();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i) n += log[i].find(what) != std::string::npos;
    return n;
  }
  FakeS3 s3_;
  rt::Runtime rt_{2, 2};
};

TEST_F(Upload, EachWayAtItsSizeLimits) {
  Profile local;
  local.provider_id = "local-mount";
  local.bucket = (root_ / "store").string();
  // The unbound part counts fit 5 MiB parts: 8 MiB + 1 makes 2 and 23 MiB makes 5 (four full ones
  // and 3 MiB). The bound path still sends 8 MiB + 1 in one piece and splits 17 MiB in two.
  struct {
    std::string name;
    Profile profile;
    std::vector<std::string> interfaces;
    uint64_t size;
    size_t parts;  // part PUTs the fake sees
  } cases[] = {
      {"unbound S3, empty", s3_.profile, {}, 0, 0},
      {"unbound S3, 8 MiB", s3_.profile, {}, 8 * MiB, 0},
      {"unbound S3, 8 MiB + 1", s3_.profile, {}, 8 * MiB + 1, 2},
      {"unbound S3, 23 MiB", s3_.profile, {}, 23 * MiB, 5},
      {"bound S3, 8 MiB + 1", s3_.profile, {"127.0.0.1"}, 8 * MiB + 1, 0},
      {"bound S3, 17 MiB", s3_.profile, {"127.0.0.1"}, 17 * MiB, 2},
      {"local folder, empty", local, {}, 0, 0},
      {"local folder, 23 MiB", local, {}, 23 * MiB, 0},
  };
  for (auto& c : cases) {
    auto client = open_storage_now(c.profile, FakeS3::kSecret);
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    client->interfaces = c.interfaces;
    client->parallel = 2;
    // Neighbouring cases differ in size and seed, so an object left by the case before cannot pass
    // as this one's.
    const std::string bytes = pattern(c.size, static_cast<uint32_t>(c.size));
    const fs::path file = root_ / "src.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    const size_t mark = s3_.log().size();
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    auto cb = [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); };
    // The object-store way drops one leading and one trailing "/"; the signed way sends the key as given.
    const std::string key = c.interfaces.empty() ? "/up/f.bin/" : "up/f.bin";
    auto r = rt_.block_on(storage_upload(*client, file, key, cb));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(count("partNumber=", mark), c.parts) << c.name;
    if (c.profile.provider_id != "local-mount")
      EXPECT_EQ(count("?uploads", mark), c.parts ? 1u : 0u) << c.name;
    auto back = rt_.block_on(client->store->get("up/f.bin", std::nullopt));
    // Only an empty upload may fail to read back.
    ASSERT_TRUE(back || c.size == 0) << c.name << ": " << back.error().message();
    if (back) EXPECT_TRUE(*back == bytes) << c.name << ": " << back->size() << " bytes back";
    ASSERT_FALSE(progress.empty()) << c.name;
    // The last call must report everything done, for an empty file as (0, 0).
    EXPECT_EQ(progress.back(), std::make_pair(c.size, c.size)) << c.name;
    if (c.size <= 8 * MiB) EXPECT_EQ(progress.size(), 1u) << c.name;
    if (!c.interfaces.empty()) {
      // The counters are read under their mutex. With a single address, the first counter must
      // hold every byte of the file.
      std::lock_guard lock(client->iface_stats->mutex);
      EXPECT_EQ(client->iface_stats->stats->counters.at(0)->load(), c.size) << c.name;
    }
  }
  auto client = open_storage_now(local, "");
  auto missing = rt_.block_on(storage_upload(*client, root_ / "absent", "k", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open " + (root_ / "absent").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace vorna::storage
