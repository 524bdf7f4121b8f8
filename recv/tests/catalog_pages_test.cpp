// Reading catalog pages from the project's sender and from scripted senders, CV layers, and
// Hellos that no longer match the catalog.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control_util.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using wire::ControlFrame;
using wire::FrameType;

using test::drain;
using test::run_pair;
using test::Side;

// Keeps every byte read through it, to tell afterwards which frame types came.
class Recording final : public rt::AsyncRead {
 public:
  // Keeps a reference only, so the wrapped stream has to outlive this object.
  explicit Recording(rt::AsyncRead& inner) : inner_(inner) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    auto n = co_await inner_.read_some(buf);
    // Only the n bytes that really came are kept, not the whole buffer. A failed read records
    // nothing and is passed on unchanged.
    if (n) bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    co_return n;
  }
  // Walks the recorded bytes by frame header: one type byte, then the payload length in four
  // bytes, high byte first. For 6, 0, 0, 0, 2 and two payload bytes it notes type 6 and goes on at
  // offset 7. An incomplete header at the end is left out, while a frame with a cut payload still
  // counts.
  std::vector<int> frame_types() const {
    std::vector<int> out;
    for (size_t at = 0; at + 5 <= bytes.size();) {
      out.push_back(bytes[at]);
      // The size_t casts come before the shifts because a length byte of 128 or more, promoted to
      // int and shifted by 24, would not fit in an int.
      at += 5 + (size_t{bytes[at + 1]} << 24 | size_t{bytes[at + 2]} << 16 | size_t{bytes[at + 3]} << 8 | bytes[at + 4]);
    }
    return out;
  }
  std::vector<uint8_t> bytes;

 private:
  rt::AsyncRead& inner_;
};

// Reads the catalog on the receiving side, keeping the result and the frame types read.
struct Reader {
  // Has two levels: empty means that the read did not end within the hang bound, otherwise it
  // holds the catalog or the error the read ended with.
  std::optional<Result<core::Catalog>> result;
  std::vector<int> types;
  // The budget and the waits keep their defaults unless a test sets them before side() runs.
  CatalogMemoryBudget budget;
  CatalogWaits waits;
  Side side() {
    // The coroutine writes its outcome through the captured this, so the Reader has to stay in
    // place until the run is over.
    return [this](transport::BiStream& b) -> rt::Task<void> {
      ControlSend control(*b.send);
      Recording rec(*b.recv);
      // Bounded only against a hang.
      auto r = co_await rt::select_timeout(testsupport::kHangBound, read_catalog_pages(control, rec, budget, waits));
      if (r) result = std::move(*r);
      // Noted on a timeout too, so the frames that did arrive can still be compared.
      types = rec.frame_types();
    };
  }
  // Throws when there is no catalog, which fails the test with the error text, instead of letting
  // the checks that follow use a result that is not there.
  const core::Catalog& ok() const {
    if (!result || !*result) throw std::runtime_error(result ? (*result).error().text : "no result");
    return **result;
  }
  // Folds the three outcomes into one string, so a table can hold "accepted" next to the error
  // texts and compare them in one line.
  std::string error() const { return !result ? "no end" : !*result ? (*result).error().text : "accepted"; }
};

// --- the project's sender ----------------------------------------------------------------

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }

// Puts a real send session against the page reader at sizes around the page limit of 4096 files:
// none, exactly one full page, one file more, and 600 more. The catalog read must equal the
// sender's own snapshot.
TEST(CatalogPages, FromTheSender) {
  testsupport::TempDir dir{"vorna-catpages"};
  // 4696: the second page is large enough to travel packed.
  for (size_t files : {size_t{0}, size_t{4096}, size_t{4097}, size_t{4696}}) {
    for (bool packed : {true, false}) {
      SCOPED_TRACE(std::to_string(files) + (packed ? " packed" : " plain"));
      // The environment belongs to the whole process, so the variable is settled before the
      // runtime starts its threads and unset again after the run, to keep it from leaking into the
      // next round.
      if (packed) ::unsetenv("VORNA_PACKED");
      else ::setenv("VORNA_PACKED", "0", 1);
      auto catalog = catalog::catalog_new();
      // A few hashed entries on both sides of the page boundary, so that pages carry times.
      for (size_t i = 0; i < files; ++i) {
        // Index 4095 is the last file of page 1 and 4096 the first of page 2. The other entries
        // point at paths that do not exist and stay pending, which is enough for listing them.
        const bool real = i == 0 || i == 4095 || i == 4096;
        auto path = real ? testsupport::write_bytes(dir / ("f" + std::to_string(i)), testsupport::pattern_bytes(100 + i, i))
                         : std::filesystem::path("/nowhere/f" + std::to_string(i));
        auto index = catalog::catalog_add_pending(*catalog, path, "d/f" + std::to_string(i), 1000 + i);
        if (real) {
          ASSERT_TRUE(catalog::hash_catalog_file(catalog, index, path));
        }
      }
      catalog::catalog_add_empty_dirs(*catalog, {"empty/a", "empty/b"});
      auto progress = transfer::TransferProgress::create();
      send::SendSessionOptions options;
      // Succeeds at once, so the session does not wait on its confirmation step.
      options.confirm_sas = [] { return confirmed(); };
      options.poll_period = 10ms;
      auto [s, r] = testsupport::memory_conn_pair();
      Reader reader;
      std::optional<Result<void>> session;
      // The sender session opens the control stream itself.
      rt::Runtime rt{2, 2};
      // The coroutine gets its state as parameters, which live in its own frame, not as captures,
      // which live in the closure object. Reader and session are references because the results
      // are read after block_on returns.
      rt.block_on([](Reader& reader, std::optional<Result<void>>& session, std::shared_ptr<testsupport::MemoryConn> s,
                     std::shared_ptr<testsupport::MemoryConn> r, catalog::CatalogHandle catalog,
                     transfer::ProgressHandle progress, send::SendSessionOptions options) -> rt::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The session has to run beside this coroutine: it is the one that opens the stream
        // accept_bi waits for, so awaiting it first would leave both sides waiting.
        auto job = rt::spawn(ex, send::run_send_session(s, catalog, progress, options));
        auto bi = co_await r->accept_bi();
        if (bi) {
          auto side = reader.side();
          co_await side(*bi);
          (void)co_await bi->send->finish();
        }
        auto j = co_await job.join();
        // A failure of the job itself is turned into a session error, so the one check at the end
        // covers both.
        session = j ? std::move(*j) : Result<void>(fail(j.error()));
      }(reader, session, s, r, catalog, progress, options));
      ::unsetenv("VORNA_PACKED");

      const auto& got = reader.ok();
      // Taken from the sender's catalog after the run, so pending and hashed entries are compared
      // in the state the sender holds.
      auto snap = catalog::catalog_file_manifests(*catalog);
      EXPECT_EQ(got.transfer_id.size(), 32u);
      EXPECT_EQ(got.files, snap.manifests);
      EXPECT_EQ(got.empty_dirs, (std::vector<std::string>{"empty/a", "empty/b"}));
      if (files > 0) {
        EXPECT_EQ(got.mtimes, snap.mtimes);
        // The hashed entry last on the list came through with its root.
        const size_t last_real = files > 4096 ? 4096 : 4095;
        EXPECT_NE(got.mtimes[last_real], 0);
        // The expected root comes from the b3sum helper run on the file on disk, not from the
        // catalog's own hashing.
        EXPECT_EQ(core::hash_hex(got.files[last_real].root_hash),
                  testsupport::b3sum(dir / ("f" + std::to_string(last_real))));
      } else {
        EXPECT_TRUE(got.mtimes.empty());
      }
      EXPECT_FALSE(got.more);
      // Page 2 of the largest catalog comes in the compressed wrapper when packing is on.
      const int second = files == 4696 && packed ? 19 : 6;
      // Up to 4096 files there is one frame. With 4097 the second page holds a single file and
      // stays plain even with packing on, so {6, 6} is expected in both modes.
      EXPECT_EQ(reader.types, files > 4096 ? std::vector<int>({6, second}) : std::vector<int>{6});
      ASSERT_TRUE(session);
      EXPECT_TRUE(*session) << (*session ? "" : (*session).error().text);
    }
  }
}

// --- scripted senders ---------------------------------------------------------------------

core::FileManifest file(const std::string& rel, int64_t size = 10) {
  core::FileManifest m;
  m.rel_path = rel;
  // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path
  // becomes the name.
  m.name = rel.substr(rel.rfind('/') + 1);
  m.size = size;
  m.chunk_size = 4 << 20;
  // Right for sizes up to one chunk of 4 MiB. Tests with larger files or other chunk sizes set the
  // count themselves.
  m.chunk_count = size == 0 ? 0 : 1;
  m.root_hash[0] = 1;
  return m;
}

// The payload is raw text, so a script can also send what is not valid JSON or a frame of another
// type.
struct Page {
  FrameType type = FrameType::Catalog;
  std::string payload;
};

Page page(core::Catalog c) { return {FrameType::Catalog, core::catalog_to_json(c)}; }

// Writes the pages, reading the receiver's frame after each page but the last, then ends its
// side and collects what else the receiver wrote.
struct Script {
  // Declaring the constructor below removes the implicit default one, and TotalLimit starts from
  // an empty script and adds its pages later.
  Script() = default;
  explicit Script(std::vector<Page> p) : pages(std::move(p)) {}
  std::vector<Page> pages;
  std::vector<ControlFrame> between;  // the frames read after each page but the last
  std::vector<ControlFrame> after;
  // Then, instead of ending its side, the sender writes these bytes and falls silent with the
  // stream open.
  std::optional<std::vector<uint8_t>> stall;
  Side side() {
    // Keeps in step with the reader: a page is written, then the receiver's request is awaited
    // before the next one. A failed write or read ends the script early, with `after` left empty.
    // The Script has to outlive the run, since its fields are filled through this.
    return [this](transport::BiStream& b) -> rt::Task<void> {
      for (size_t i = 0; i < pages.size(); ++i) {
        if (!(co_await wire::write_frame(*b.send, pages[i].type, bytes_of(pages[i].payload)))) co_return;
        // After the last page nothing is read here, so a request answering a last page that said
        // more ends up in `after`. With a stall set it is read here and goes to `between`.
        if (i + 1 < pages.size() || stall) {
          auto f = co_await wire::read_frame(*b.recv);
          if (!f) co_return;
          between.push_back(std::move(*f));
        }
      }
      if (stall) {
        // An empty stall writes nothing but still keeps the sender's side open, which is how pure
        // silence differs from an ended stream.
        if (!stall->empty() && !co_await rt::write_all(*b.send, *stall)) co_return;
      } else {
        (void)co_await b.send->finish();
      }
      after = co_await drain(*b.recv);
    };
  }
};

// Covers more than ProtoErrors. Those come out as "code/message", such as "bad_catalog/catalog
// rejected"; a request for the next page appears as "type 14" and a Skip as "skip 4 ...".
std::vector<std::string> proto_errors(const std::vector<ControlFrame>& frames) { return test::frame_texts(frames); }

// Fills the fields that the reader takes from page 1 alone, with values a test can recognize in
// the merged catalog.
core::Catalog first_page(std::vector<core::FileManifest> files, bool more) {
  core::Catalog c;
  c.transfer_id = "t1";
  c.files = std::move(files);
  c.features = {"skip", "one-shot"};
  c.left_out = {{"big.iso", "too large"}};
  c.left_out_more = 3;
  c.total_files = 9;
  c.more = more;
  return c;
}

// Seeds and times belong to files by position, so the merge has to pad and cut them. Page 1 has
// three files and no lists, which gives three empty places; page 2 has two files, so only its
// first two seeds and times count.
TEST(CatalogPages, MergesPagesAndAlignsTheirLists) {
  auto p1 = first_page({file("a/1"), file("a/2"), file("a/3")}, true);
  core::Catalog p2;
  // Page 2 repeats the id, the features and the left-out list with other values, and none of them
  // may reach the result.
  p2.transfer_id = "ignored";
  p2.features = {"ignored"};
  p2.files = {file("b/1"), file("b/2")};
  p2.web_seeds = {"https://seed/1", "https://seed/2", "https://seed/extra"};
  p2.mtimes = {5, 6, 7, 8};
  p2.empty_dirs = {"e/1"};
  p2.left_out = {{"x", "y"}};
  p2.more = true;
  core::Catalog p3;
  p3.files = {file("c/1")};  // neither list: the merged lists stay as long as they were
  Script script{{page(p1), page(p2), page(p3)}};
  Reader reader;
  run_pair(reader.side(), script.side());
  const auto& got = reader.ok();
  EXPECT_EQ(got.transfer_id, "t1");
  EXPECT_EQ(got.features, p1.features);
  EXPECT_EQ(got.left_out, p1.left_out);
  EXPECT_EQ(got.left_out_more, 3u);
  EXPECT_EQ(got.total_files, 9u);
  EXPECT_EQ(got.files, (std::vector<core::FileManifest>{file("a/1"), file("a/2"), file("a/3"), file("b/1"), file("b/2"),
                                                        file("c/1")}));
  // Five places for six files: the lists may end before the files do, so code that reads them by
  // file index has to allow for a missing tail.
  EXPECT_EQ(got.web_seeds, (std::vector<std::string>{"", "", "", "https://seed/1", "https://seed/2"}));
  EXPECT_EQ(got.mtimes, (std::vector<int64_t>{0, 0, 0, 5, 6}));
  EXPECT_EQ(got.empty_dirs, (std::vector<std::string>{"e/1"}));
  EXPECT_FALSE(got.more);
  // Two requests for the next page, the same form each time, and nothing else.
  ASSERT_EQ(script.between.size(), 2u);
  for (auto& f : script.between) EXPECT_EQ(f.type, FrameType::CatalogMore);
  EXPECT_TRUE(script.after.empty());
}

// A single page gets the same cut as merged ones: four times and three seeds shrink to two of
// each, and everything else stays equal to what was sent.
TEST(CatalogPages, SinglePageListsAreCutToItsFiles) {
  auto p = first_page({file("a/1"), file("a/2")}, false);
  p.mtimes = {5, 6, 7, 8};
  p.web_seeds = {"u1", "u2", "u3"};
  Script script{{page(p)}};
  Reader reader;
  run_pair(reader.side(), script.side());
  auto want = p;
  want.mtimes = {5, 6};
  want.web_seeds = {"u1", "u2"};
  EXPECT_EQ(reader.ok(), want);
}

TEST(CatalogPages, NextPageRequestFollowsPackedMode) {
  // The list type is spelled out because string literals and nullptr do not deduce to one common
  // type; nullptr stands for the unset variable.
  for (const char* value : std::initializer_list<const char*>{"1", " 0 ", nullptr}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) ::setenv("VORNA_PACKED", value, 1);
    else ::unsetenv("VORNA_PACKED");
    // A page without files may still say that more follows, and the last page here is an entirely
    // empty catalog, so this test rests on the request between them alone.
    Script script{{page(first_page({}, true)), page(core::Catalog{})}};
    Reader reader;
    run_pair(reader.side(), script.side());
    ::unsetenv("VORNA_PACKED");
    ASSERT_EQ(script.between.size(), 1u);
    EXPECT_EQ(script.between[0].type, FrameType::CatalogMore);
    // Spaces around the 0 are ignored, so " 0 " turns packing off and the request carries an empty
    // object.
    const bool off = value && std::string(value) == " 0 ";
    EXPECT_EQ(core::as_text(script.between[0].payload), off ? "{}" : R"({"packed":true})");
    EXPECT_TRUE(reader.ok().files.empty());
  }
}

// Covers what ends the reading of pages and what the receiver answers. Refusals of its own are
// answered with a ProtoError; the sender's ProtoError, text that is not JSON and an early end of
// the stream are not.
TEST(CatalogPages, RefusedPages) {
  std::vector<core::FileManifest> page_4096, page_4097;
  for (int i = 0; i < 4097; ++i) (i < 4096 ? page_4096 : page_4097).push_back(file("f/" + std::to_string(i)));
  // Puts the 4096 files in front of the one already there, so the two pages differ by exactly one
  // file, on either side of the limit.
  page_4097.insert(page_4097.begin(), page_4096.begin(), page_4096.end());
  std::vector<std::string> dirs_4097;
  for (int i = 0; i < 4097; ++i) dirs_4097.push_back("d/" + std::to_string(i));
  auto with_dirs = [](std::vector<std::string> d) {
    auto c = first_page({}, false);
    c.empty_dirs = std::move(d);
    return page(c);
  };
  auto bad_name = file("ok/name");
  bad_name.name = "other";  // the name must be relPath's last part
  // The control character has to be gone from the text shown: "busy\x07 hashing" is expected back
  // as "busy hashing".
  const std::string perr = core::proto_error_to_json({"not_ready", "busy\x07 hashing"});
  // File numbers count from 1 through the whole catalog: page 1 holds one file, so the bad one on
  // page 2 is file 2. In the folder with a control character the literal is split after \x07,
  // because a hex escape would otherwise take the following c as another digit.
  struct Case {
    std::string what;
    std::vector<Page> pages;
    std::string error;
    std::vector<std::string> answers;
  } cases[] = {
      {"4096 files pass", {page(first_page(page_4096, false))}, "accepted", {}},
      {"4097 files in one page", {page(first_page(page_4097, false))}, "bad catalog", {"bad_catalog/catalog rejected"}},
      {"a bad manifest on page 2, named with its number in the catalog",
       {page(first_page({file("a/1")}, true)), page(first_page({bad_name}, false))},
       "bad catalog: file 2 \"ok/name\" is not a valid entry",
       {"bad_catalog/catalog rejected"}},
      {"4097 empty folders", {with_dirs(dirs_4097)}, "bad catalog (empty dirs)", {"bad_catalog/catalog rejected"}},
      {"a folder that climbs out", {with_dirs({"ok", "a/../../x"})},
       "bad catalog (empty dirs): folder 2 \"a/../../x\" is not a valid path", {"bad_catalog/catalog rejected"}},
      {"a name with a control character, cleaned in the error", {with_dirs({"a/b\x07" "c/.."})},
       "bad catalog (empty dirs): folder 1 \"a/bc/..\" is not a valid path", {"bad_catalog/catalog rejected"}},
      {"the sender's ProtoError", {{FrameType::ProtoError, perr}}, "peer error: not_ready busy hashing", {}},
      {"an unreadable ProtoError", {{FrameType::ProtoError, "[]"}}, "peer error", {}},
      {"another frame", {{FrameType::Hello, "{}"}}, "expected Catalog", {"bad_frame/expected catalog"}},
      {"not JSON", {{FrameType::Catalog, "{\"transferId\":\"t\",\n\"files\":[}"}}, "", {}},
      {"the stream ends", {}, "read catalog: early eof", {}},
      {"it ends after a page that said more", {page(first_page({}, true))}, "read catalog: early eof", {"type 14"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script{c.pages};
    Reader reader;
    run_pair(reader.side(), script.side());
    if (c.error.empty()) {
      // The JSON reader's text with its position, cleaned.
      EXPECT_NE(reader.error(), "accepted");
      EXPECT_NE(reader.error().find(" at line 2 column "), std::string::npos) << reader.error();
      EXPECT_LE(reader.error().size(), 256u);
    } else {
      EXPECT_EQ(reader.error(), c.error);
    }
    EXPECT_EQ(proto_errors(script.after), c.answers);
  }
}

// A sender that falls silent before its first page, after a page that said more, or inside the
// next page: the wait that applies ends the read with its text, the other one is far off.
TEST(CatalogPages, ASenderThatFallsSilentIsGivenUpAfterTheWait) {
  // Four of the five bytes that open a frame.
  const std::vector<uint8_t> half_frame = {static_cast<uint8_t>(FrameType::Catalog), 0, 0, 1};
  const std::string stopped = "read catalog: the sender stopped sending its file list (no page for 200 ms)";
  // The first wait covers the start of the list, the second each later page. A few bytes of a
  // frame do not count as a page: half_frame ends with the same text as no bytes at all.
  struct Case {
    std::string what;
    std::vector<Page> pages;
    std::vector<uint8_t> then;
    CatalogWaits waits;
    std::string error;
  } cases[] = {
      {"before the first page", {}, {}, {200ms, testsupport::kHangBound},
       "read catalog: the sender did not start sending its file list within 200 ms"},
      {"inside the first page", {}, half_frame, {200ms, testsupport::kHangBound},
       "read catalog: the sender did not start sending its file list within 200 ms"},
      {"after a page that said more", {page(first_page({file("a/1")}, true))}, {}, {testsupport::kHangBound, 200ms},
       stopped},
      {"inside the next page", {page(first_page({file("a/1")}, true))}, half_frame, {testsupport::kHangBound, 200ms},
       stopped},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script{c.pages};
    // Assigned even when there are no bytes to write, since it is the presence of a value that
    // makes the script keep its stream open.
    script.stall = c.then;
    Reader reader;
    reader.waits = c.waits;
    run_pair(reader.side(), script.side());
    EXPECT_EQ(reader.error(), c.error);
    // Each page that said more was asked to go on; nothing else was written.
    EXPECT_EQ(script.between.size(), c.pages.size());
    EXPECT_TRUE(script.after.empty());
  }
}

TEST(CatalogPages, ASenderThatOpensNoControlStreamIsGivenUp) {
  rt::Runtime rt{2, 2};
  auto [s, r] = testsupport::memory_conn_pair();
  // The two limits nest: the outer one catches a hang of the test, the inner 250 ms is the wait
  // being checked. An empty outer result therefore means that the wait did not work.
  auto got = rt.block_on(rt::select_timeout(testsupport::kHangBound, accept_control_stream(*r, {250ms, testsupport::kHangBound})));
  ASSERT_TRUE(got) << "no end";
  ASSERT_FALSE(*got);
  // The failure is classified from this text alone in the next check, so a change of wording can
  // also change how the failure is treated.
  EXPECT_EQ(got->error().text, "read catalog: the sender did not start sending its file list within 250 ms");
  // What a receiving session makes of it: a control-stream failure, tried again on a new connection.
  EXPECT_EQ(core::classify_error_text(got->error().text), core::FailureKind::ControlStream);
  s->close(0, "done");
}

// Full pages of short empty-folder paths until the total passes the limit.
TEST(CatalogPages, TotalLimit) {
  // Tries the exact limit, which passes, and one folder more, which does not.
  for (uint64_t total : {core::kMaxCatalogDirs, core::kMaxCatalogDirs + 1}) {
    SCOPED_TRACE(total);
    Script script;
    // Both loops advance the same counter, so a page takes up to kMaxPageDirs folders and only the
    // last one says that nothing follows. The folder over the limit is on that last page, so the
    // refusal is found in `after`.
    for (uint64_t done = 0; done < total;) {
      core::Catalog c;
      for (; done < total && c.empty_dirs.size() < kMaxPageDirs; ++done) c.empty_dirs.push_back("d" + std::to_string(done));
      c.more = done < total;
      script.pages.push_back(page(c));
    }
    Reader reader;
    run_pair(reader.side(), script.side());
    if (total == core::kMaxCatalogDirs) {
      EXPECT_EQ(reader.ok().empty_dirs.size(), total);
      EXPECT_TRUE(script.after.empty());
    } else {
      EXPECT_EQ(reader.error(), "bad catalog (more entries than one transfer can list)");
      EXPECT_EQ(proto_errors(script.after), (std::vector<std::string>{"bad_catalog/catalog too large"}));
    }
  }
}

// What the entries cost the receiver's memory, against a budget per entry and in all: at the
// budget an entry or catalog passes, over it it is refused, the refusal naming the entry or
// the count reached; folders and web seeds count too.
TEST(CatalogPages, MemoryBudget) {
  const core::FileManifest a = file("dir-of-files/a.txt"), b = file("dir-of-files/b.txt"),
                           c = file("dir-of-files/c.txt"), longer = file("dir-of-files/a-longer-name.txt");
  const std::string seed = "https://seed.example/1";
  // The cost of one plain entry is the unit for the budgets below: 3 * one holds exactly three
  // such files.
  const uint64_t one = file_entry_memory(a, "");
  // Texts short enough to sit inside their strings cost nothing of their own; a longer one is
  // held once, in a block of 16-byte steps after an 8-byte header.
  EXPECT_EQ(file_entry_memory(file("d/a"), ""), kFileEntryMemory);
  // 18 characters, the end mark and the 8-byte header make 27 bytes, rounded up to 32. The
  // five-character name costs nothing extra.
  EXPECT_EQ(one, kFileEntryMemory + 32);  // 18 bytes and the end mark
  // The path needs 30 + 1 + 8 = 39 bytes, rounded up to 48, and the name 17 + 1 + 8 = 26, rounded
  // up to 32.
  EXPECT_EQ(file_entry_memory(longer, ""), kFileEntryMemory + 48 + 32);  // path of 30, name of 17
  EXPECT_EQ(file_entry_memory(a, seed), one + 32);
  EXPECT_EQ(folder_entry_memory("e/1"), kFolderEntryMemory);
  // File a is always alone on page 1, so the entry under test arrives on page 2 and the numbers
  // and counts in the errors must include what came before.
  auto two_pages = [&](std::vector<core::FileManifest> second, std::vector<std::string> seeds = {},
                       std::vector<std::string> dirs = {}) {
    core::Catalog p2;
    p2.files = std::move(second);
    p2.web_seeds = std::move(seeds);
    p2.empty_dirs = std::move(dirs);
    return std::vector<Page>{page(first_page({a}, true)), page(p2)};
  };
  const std::string too_large = "bad catalog: its entries would take more than " + std::to_string(3 * one) +
                                " bytes of the receiver's memory (refused at ";
  // In the seed row the seed adds 32 bytes and the budget leaves room for 10, so an otherwise
  // plain file is refused. The folder rows differ only by kFolderEntryMemory in the total: three
  // files already fill 3 * one, so one folder is too much without that addition and fits exactly
  // with it.
  struct Case {
    std::string what;
    CatalogMemoryBudget budget;
    std::vector<Page> pages;
    std::string error;
    std::vector<std::string> answers;
  } cases[] = {
      {"every entry at the budget", {one, 3 * one}, two_pages({b, c}), "accepted", {}},
      {"a longer path", {one, 3 * one}, two_pages({b, longer}),
       "bad catalog: file 3 \"dir-of-files/a-longer-name.txt\" would take " + std::to_string(kFileEntryMemory + 80) +
           " bytes of memory, more than one entry may (" + std::to_string(one) + ")",
       {"bad_catalog/catalog rejected"}},
      {"a web seed", {one + 10, 10 * one}, two_pages({b}, {seed}),
       "bad catalog: file 2 \"dir-of-files/b.txt\" would take " + std::to_string(one + 32) +
           " bytes of memory, more than one entry may (" + std::to_string(one + 10) + ")",
       {"bad_catalog/catalog rejected"}},
      {"a fourth file over the whole budget", {one, 3 * one}, two_pages({b, c, file("dir-of-files/e.txt")}),
       too_large + "4 files and 0 folders)", {"bad_catalog/catalog too large"}},
      {"a folder over the whole budget", {one, 3 * one}, two_pages({b, c}, {}, {"e"}), too_large + "3 files and 1 folders)",
       {"bad_catalog/catalog too large"}},
      {"a folder within it", {one, 3 * one + kFolderEntryMemory}, two_pages({b, c}, {}, {"e"}), "accepted", {}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Script script{cs.pages};
    Reader reader;
    reader.budget = cs.budget;
    run_pair(reader.side(), script.side());
    EXPECT_EQ(reader.error(), cs.error);
    if (cs.error == "accepted") {
      // The accepted rows differ in budget and folders, but each lists three files.
      EXPECT_EQ(reader.ok().files.size(), 3u);
    }
    EXPECT_EQ(proto_errors(script.after), cs.answers);
  }
}

// Any catalog within the entry and payload limits fits the memory budget, however its bytes
// go to paths and names: as many files as the limits let through, each at what it costs.
TEST(CatalogPages, CatalogsWithinTheLimitsFitTheMemoryBudget) {
  struct Case {
    size_t path, name;  // bytes
  } cases[] = {{16, 8}, {200, 11}, {200, 60}, {380, 11}, {340, 60}, {1000, 11}, {4096, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.path) + "-byte paths, " + std::to_string(c.name) + "-byte names");
    // Folders of at most 200 bytes, then the name.
    std::string rel;
    // Builds the folder part to an exact length, with the slashes counted in it. For a path of
    // 1000 and a name of 11 that is 988: four folders of 200 with their slashes take 804, and the
    // last gets 184. The threshold is 201 because cutting 200 from 201 would leave one byte, which
    // the slash uses up, and the path would get an empty part.
    for (size_t left = c.path - c.name - 1; left > 0;) {
      const size_t part = std::min<size_t>(left > 201 ? 200 : left, left);
      rel += std::string(part, 'p');
      left -= part;
      if (left > 0) rel += "/", --left;
    }
    core::FileManifest m = file(rel + "/" + std::string(c.name, 'n'));
    ASSERT_EQ(m.rel_path.size(), c.path);
    m.size = int64_t{1} << 40;  // the longest numbers
    m.chunk_size = int64_t{1} << 26;
    // The three numbers have to agree for the manifest to be valid: 2^40 bytes in chunks of 2^26
    // make 2^14 chunks.
    m.chunk_count = int64_t{1} << 14;
    m.root_hash.fill(0xab);
    ASSERT_TRUE(core::validate_manifest(m));
    core::Catalog none, one;
    none.transfer_id = one.transfer_id = std::string(32, 't');
    one.files = {m};
    // The same catalog with no files; taking its size away from the one-file catalog leaves the
    // bytes a single entry adds.
    const uint64_t envelope = core::catalog_to_json(none).size();
    const uint64_t per_file = core::catalog_to_json(one).size() - envelope;  // with its comma
    // Whichever limit is reached first decides: the number of files, or the payload bytes divided
    // by what one entry takes in JSON.
    const uint64_t files = std::min<uint64_t>(core::kMaxCatalogFiles, core::kMaxCatalogBytes / per_file);
    EXPECT_LE(files * file_entry_memory(m, ""), CatalogMemoryBudget{}.in_all) << files << " files";
  }
  // A million files of 200-byte paths in particular.
  EXPECT_LE(1'000'000 * file_entry_memory(file(std::string(188, 'p') + "/n999999.txt"), ""),
            CatalogMemoryBudget{}.in_all);
}

// --- CV layers -----------------------------------------------------------------------------

struct Layered {
  std::vector<uint8_t> content;
  core::FileManifest manifest;
  std::vector<core::Hash32> cvs;
};

// Makes a file, its manifest and one chaining value per chunk in file order. The same file name is
// used each time, which works because the root is read before the next call overwrites the file.
Layered layered(size_t size, int64_t chunk, const std::filesystem::path& dir) {
  Layered l;
  l.content = testsupport::pattern_bytes(size, size);
  l.manifest = file("x/data.bin", static_cast<int64_t>(size));
  l.manifest.chunk_size = chunk;
  l.manifest.chunk_count = static_cast<int64_t>(core::chunk_count_of(size, static_cast<uint64_t>(chunk)));
  auto p = testsupport::write_bytes(dir / "layered.bin", l.content);
  auto root = core::parse_hash_hex(testsupport::b3sum(p));
  // Throws because gtest's ASSERT macros need a function that returns void.
  if (!root) throw std::runtime_error("b3sum");
  l.manifest.root_hash = *root;
  for (int64_t i = 0; i < l.manifest.chunk_count; ++i) {
    size_t off = static_cast<size_t>(i * chunk);
    // The last chunk takes what is left: 8 MiB + 5 bytes in chunks of 4 MiB give lengths of 4 MiB,
    // 4 MiB and 5 bytes.
    size_t len = std::min(static_cast<size_t>(chunk), size - off);
    // The chunk's index goes in as well, since in BLAKE3 a chaining value depends on the position
    // in the file and not only on the bytes.
    l.cvs.push_back(*core::chunk_cv(std::span<const uint8_t>(l.content.data() + off, len), static_cast<uint64_t>(i),
                                    static_cast<uint64_t>(chunk)));
  }
  return l;
}

ControlFrame cv_frame(const std::vector<core::Hash32>& cvs) {
  return {FrameType::CvLayer, core::cv_layer_to_bytes(core::CvLayer{7, cvs})};
}

// A layer counts only if its values combine into the manifest's root. One changed bit, a chunk
// size that is not a power of two, a count that differs from the manifest and a one-chunk file all
// end with the same error and the same answer, while a frame that cannot be parsed gets its own.
TEST(CvLayer, AcceptedOnlyWhenItRebuildsTheRoot) {
  testsupport::TempDir dir{"vorna-cvlayer"};
  const int64_t MiB = 1 << 20;
  auto three = layered(static_cast<size_t>(8 * MiB + 5), 4 * MiB, dir.path());
  auto changed = three.cvs;
  // Flips a single bit in the middle value, so the length and count stay right and only the root
  // check can notice it.
  changed[1][0] ^= 1;
  auto odd = three;
  odd.manifest.chunk_size = 3'000'000;
  // A file of 1000 bytes is a single chunk, and its layer is refused although the value was
  // computed from its own content.
  auto one = layered(1000, 4 * MiB, dir.path());
  auto small = layered(4096, 1024, dir.path());
  auto fewer = three;
  fewer.manifest.chunk_count = 2;
  ControlFrame short_header{FrameType::CvLayer, {0, 0, 0}};
  ControlFrame wrong_length{FrameType::CvLayer, std::vector<uint8_t>(40, 0)};
  // The header takes 8 bytes, so 40 bytes leave room for one value of 32. Byte 7 makes the header
  // announce two.
  wrong_length.payload[7] = 2;
  const std::string perr = core::proto_error_to_json({"io_error", "gone"});
  const std::string denied = "cv layer failed root authentication";
  const std::string denied_answer = "bad_manifest/cv layer does not match manifest root";
  struct Case {
    std::string what;
    ControlFrame frame;
    core::FileManifest manifest;
    std::string error;
    std::vector<std::string> answers;
  } cases[] = {
      {"three values, 4 MiB chunks", cv_frame(three.cvs), three.manifest, "accepted", {}},
      {"1 KiB chunks", cv_frame(small.cvs), small.manifest, "accepted", {}},
      {"one value changed", cv_frame(changed), three.manifest, denied, {denied_answer}},
      {"a one-chunk file", cv_frame(one.cvs), one.manifest, denied, {denied_answer}},
      {"chunk size not a power of two", cv_frame(three.cvs), odd.manifest, denied, {denied_answer}},
      {"count differs from the manifest", cv_frame(three.cvs), fewer.manifest, denied, {denied_answer}},
      {"short header", short_header, three.manifest, "cv layer: cv layer: short header",
       {"bad_manifest/malformed cv layer"}},
      {"40 bytes announcing 2", wrong_length, three.manifest, "cv layer: cv layer: body length mismatch",
       {"bad_manifest/malformed cv layer"}},
      {"another frame", ControlFrame{FrameType::Ack, {}}, three.manifest,
       "expected CvLayer frame after a cv_layer Hello", {"bad_frame/expected cv layer"}},
      {"the sender's ProtoError", ControlFrame{FrameType::ProtoError, {perr.begin(), perr.end()}}, three.manifest,
       "peer error: io_error gone", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Result<CvList>> got;
    std::vector<ControlFrame> answers;
    Side recv = [&](transport::BiStream& b) -> rt::Task<void> {
      ControlSend control(*b.send);
      // The frame is handed over as already read, so the stream serves only for the answer.
      got = co_await read_cv_layer(c.frame, control, c.manifest);
    };
    Side send = [&](transport::BiStream& b) -> rt::Task<void> {
      (void)co_await b.send->finish();
      answers = co_await drain(*b.recv);
    };
    run_pair(recv, send);
    ASSERT_TRUE(got);
    if (c.error == "accepted") {
      ASSERT_TRUE(*got) << (*got).error().text;
      // The three stars go through the optional, the Result and the list it holds. A frame no
      // longer than its 8-byte header would stand for an empty list.
      EXPECT_EQ(***got, c.frame.payload.size() > 8 ? core::parse_cv_layer(c.frame.payload)->cvs : std::vector<core::Hash32>{});
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().text, c.error);
    }
    EXPECT_EQ(proto_errors(answers), c.answers);
  }
}

// --- a Hello that no longer matches the catalog --------------------------------------------

TEST(StaleHello, MatchTable) {
  // The first argument is the manifest the sender serves, the second the entry as listed. A
  // pending entry has no chunk size, count or root yet, so those are not held against the served
  // file, but a different size is still refused.
  auto entry = file("d/a.txt", 100);
  auto pending = entry;
  pending.pending = true;
  pending.chunk_size = 0;
  pending.chunk_count = 0;
  pending.root_hash = {};
  auto other_root = entry;
  other_root.root_hash[5] = 9;
  auto other_size = entry;
  other_size.size = 101;
  auto other_path = file("e/a.txt", 100);
  auto invalid = entry;
  invalid.chunk_count = -1;
  EXPECT_TRUE(manifest_matches_entry(entry, entry));
  EXPECT_TRUE(manifest_matches_entry(entry, pending));  // hashed since it was listed
  EXPECT_FALSE(manifest_matches_entry(other_root, entry));
  EXPECT_FALSE(manifest_matches_entry(other_size, entry));
  EXPECT_FALSE(manifest_matches_entry(other_size, pending));
  EXPECT_FALSE(manifest_matches_entry(other_path, entry));
  EXPECT_FALSE(manifest_matches_entry(invalid, entry));
}

TEST(StaleHello, SkippedAndAskedForAgainAfterTheUpdate) {
  auto asked = file("d/a.txt", 100);
  // Differs from the requested file in path and size, so the mismatch does not depend on the root,
  // which is the same for both.
  auto served = file("d/b.txt", 200);  // what the sender now has at that index
  struct Case {
    bool skip;
    std::string outcome;
    std::vector<std::string> answers;
  } cases[] = {
      {true, "stale", {"skip 4 not_ready/the list of offered files changed"}},
      {false, "host shipped a file that differs from the one we requested", {"bad_manifest/hello does not match catalog"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.skip);
    auto progress = transfer::TransferProgress::create();
    // Three levels: empty when the check never finished, an error when the mismatch is fatal, and
    // inside a success either the stale request or nothing for a matching Hello.
    std::optional<Result<std::optional<StaleRequest>>> got;
    std::vector<ControlFrame> answers;
    Side recv = [&](transport::BiStream& b) -> rt::Task<void> {
      ControlSend control(*b.send);
      got = co_await check_hello_entry(control, *progress, served, asked, 4, c.skip);
      // A matching Hello sends nothing and asks for nothing.
      auto same = co_await check_hello_entry(control, *progress, asked, asked, 4, c.skip);
      EXPECT_TRUE(same && !*same);
    };
    Side send = [&](transport::BiStream& b) -> rt::Task<void> {
      (void)co_await b.send->finish();
      answers = co_await drain(*b.recv);
    };
    run_pair(recv, send);
    ASSERT_TRUE(got);
    EXPECT_EQ(proto_errors(answers), c.answers);
    // Without skip there is no way to pass over the file, so the mismatch becomes an error and no
    // stale request is left to resolve.
    if (!c.skip) {
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().text, c.outcome);
      continue;
    }
    ASSERT_TRUE(*got && **got);
    // What is kept describes the file that was asked for, not the one served, because it is used
    // to find that file in the updated list.
    EXPECT_EQ(***got, (StaleRequest{4, "a.txt", "d/a.txt", 100}));
    auto skip = core::parse_skip(core::as_text(answers[0].payload));
    ASSERT_TRUE(skip);
    EXPECT_EQ(*skip, (core::Skip{4, "not_ready", "the list of offered files changed"}));
    EXPECT_EQ(progress->notices().first.size(), 1u);

    // The update moved the file; a second stale file is gone from the list.
    StaleRequests held;
    // Held requests are resolved by path, name and size. After two adds of the same one and a
    // second file, two remain.
    held.add(***got);
    held.add(***got);  // the same request once
    held.add(StaleRequest{9, "gone.txt", "d/gone.txt", 5});
    ASSERT_EQ(held.size(), 2u);
    // The requested file stands at 2 and 4, and its old index was 4, so 4 is chosen. "z/a.txt" has
    // the same name and size but another path, and does not count as the file.
    const EntryList updated({served, file("d/x", 100), asked, file("z/a.txt", 100), asked});
    auto resolved = held.resolve(updated);
    EXPECT_EQ(resolved.indices, (std::vector<uint64_t>{4}));  // of the two copies, the one nearest its old place
    EXPECT_EQ(resolved.gone, (std::vector<StaleRequest>{{9, "gone.txt", "d/gone.txt", 5}}));
    // Resolving hands over both the found and the missing requests and empties the holder, so a
    // later update does not request them a second time.
    EXPECT_TRUE(held.empty());
  }
}

}  // namespace
}  // namespace vorna::recv
