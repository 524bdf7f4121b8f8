// Pasting clipboard items against the test server.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/cloud/paste.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// For n = 1 the suffix stands alone, and from 2 on the number follows it. A file gets it before
// its last dot, so "a.tar.gz" with n = 3 becomes "a.tar (copy 3).gz". A leading dot does not start
// an extension, and a folder name is never split: "v1.2" as a folder becomes "v1.2 (copy)".
TEST(CopyName, Table) {
  struct Case {
    std::string name;
    uint64_t n;
    bool dir;
    std::string suffix, want;
  } cases[] = {{"report.pdf", 1, false, "copy", "report (copy).pdf"}, {"report.pdf", 2, false, "copy", "report (copy 2).pdf"},
               {"Photos", 1, true, "copy", "Photos (copy)"},          {"a.tar.gz", 3, false, "copy", "a.tar (copy 3).gz"},
               {".bashrc", 1, false, "copy", ".bashrc (copy)"},       {"v1.2", 1, true, "copy", "v1.2 (copy)"},
               {"report.pdf", 1, false, "Kopie", "report (Kopie).pdf"}, {"Fotos", 2, true, "Kopie", "Fotos (Kopie 2)"}};
  for (const auto& c : cases) EXPECT_EQ(copy_name(c.name, c.n, c.dir, c.suffix), c.want) << c.name;
}

// Runs paste jobs against a server of its own and looks at two things: the outcome returned, and
// the requests the server logged since a noted sequence number.
class PasteTest : public ::testing::Test {
 protected:
  // Declared before the client because the client's initializer calls it; members are initialized
  // in the order of declaration.
  test::NubraServer server;
  CloudClient client = server.client();
  std::shared_ptr<PasteProgress> progress = std::make_shared<PasteProgress>();
  // Shared by all runs of one test and not reset between them: once set, later runs in that test
  // see it too.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  void put(const std::string& path) { server.control("put", Json{{"path", path}, {"base64", "eA=="}}); }
  // Builds a fresh job whose total is the number of items. A job handed back in a conflict is not
  // rebuilt here but passed to run again, so it keeps its counters.
  PasteJob job(std::vector<PasteItem> items, std::string dest, bool move = false) {
    PasteJob j;
    j.items.assign(items.begin(), items.end());
    j.dest = std::move(dest);
    j.total = items.size();
    j.is_move = move;
    return j;
  }
  PasteOutcome run(PasteJob j) { return server.run(paste_items(client, std::move(j), progress, stop)); }
  // Parses every logged body, and Json::parse throws on an empty one. Use it only over a span in
  // which each request carried JSON.
  std::vector<Json> bodies(uint64_t since) {
    std::vector<Json> out;
    for (const auto& e : server.log_since(since)) out.push_back(Json::parse(e["body"].get<std::string>()));
    return out;
  }
};

// Two items need three requests. "report (copy).pdf" is already taken, so that attempt fails and
// the next number is tried; the folder's first name is free.
TEST_F(PasteTest, CopiesIntoTheirOwnFolderGetNumberedNames) {
  put("docs/report.pdf");
  put("docs/report (copy).pdf");
  put("docs/Photos/p.jpg");
  const uint64_t before = server.last_seq();
  auto out = run(job({{"docs/report.pdf", "report.pdf", false}, {"docs/Photos", "Photos", true}}, "docs"));
  auto* f = std::get_if<PasteFinished>(&out);
  ASSERT_TRUE(f);
  // Counts the items pasted, not the requests: the attempt that hit the taken name is not
  // included.
  EXPECT_EQ(f->performed, 2u);
  EXPECT_EQ(f->done, 2u);
  EXPECT_FALSE(f->stopped);
  auto b = bodies(before);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["to"], "docs/report (copy).pdf");
  EXPECT_EQ(b[1]["to"], "docs/report (copy 2).pdf");
  EXPECT_EQ(b[2]["to"], "docs/Photos (copy)");
  EXPECT_EQ(b[2]["dir"], true);
  EXPECT_TRUE(server.state()["files"].contains("docs/Photos (copy)/p.jpg"));
  // The paste updates these counts under the same mutex, so they are read under it.
  std::lock_guard lk(progress->m);
  EXPECT_EQ(progress->done, 2u);
  EXPECT_EQ(progress->total, 2u);
}

// An item whose target is its own place counts as done but not as performed, so a progress display
// still reaches the total.
TEST_F(PasteTest, ItemsAlreadyInPlaceSendNothing) {
  put("a/x.txt");
  put("a/sub/y.txt");
  const uint64_t before = server.last_seq();
  auto out = run(job({{"a/x.txt", "x.txt", false}, {"a/sub", "sub", true}}, "a", true));
  auto* f = std::get_if<PasteFinished>(&out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->performed, 0u);
  EXPECT_EQ(f->done, 2u);
  // A folder pasted somewhere below itself is passed over in the same way: the job finishes and
  // does not fail.
  auto into_itself = run(job({{"a/sub", "sub", true}}, "a/sub/deeper"));
  ASSERT_TRUE(std::get_if<PasteFinished>(&into_itself));
  EXPECT_EQ(std::get<PasteFinished>(into_itself).performed, 0u);
  // The sequence number was taken before the first run, so this covers both jobs.
  EXPECT_TRUE(server.log_since(before).empty());
}

TEST_F(PasteTest, ConflictPausesAndOverwriteAppliesToOneItem) {
  put("src/a.txt");
  put("src/b.txt");
  put("dst/a.txt");
  put("dst/b.txt");
  auto out = run(job({{"src/a.txt", "a.txt", false}, {"src/b.txt", "b.txt", false}}, "dst"));
  auto* c = std::get_if<PasteConflict>(&out);
  ASSERT_TRUE(c);
  // The job in the conflict is ready to be resumed: the item that met the existing target is still
  // in the list and not counted as done.
  EXPECT_EQ(c->job.conflict_target, "dst/a.txt");
  EXPECT_EQ(c->job.items.size(), 2u);
  EXPECT_EQ(c->job.done, 0u);

  // A copy, because c points into out, and the assignment to out below replaces what it points to.
  PasteJob resumed = c->job;
  // The flag is used up by the first item: a.txt goes out with overwrite true, b.txt with false,
  // and b.txt meets its own conflict with one item done.
  resumed.overwrite = true;
  const uint64_t before = server.last_seq();
  out = run(resumed);
  auto* again = std::get_if<PasteConflict>(&out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->job.conflict_target, "dst/b.txt");
  EXPECT_EQ(again->job.done, 1u);
  EXPECT_EQ(again->job.performed, 1u);
  auto b = bodies(before);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["to"], "dst/a.txt");
  EXPECT_EQ(b[0]["overwrite"], true);
  EXPECT_EQ(b[1]["overwrite"], false);

  // A 409 although overwrite was set fails the paste.
  PasteJob last = again->job;
  last.overwrite = true;
  // The server refuses the next copy once. As the request already asked to overwrite, asking again
  // could not help, so the result is PasteFailed with the server's text and not another
  // PasteConflict.
  server.fault(Json{{"path", "/copy"}, {"status", 409}, {"body", Json{{"error", "locked"}}}, {"times", 1}});
  out = run(last);
  auto* failed = std::get_if<PasteFailed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "409: locked");
  // The one item is a.txt from the resumed run; the count travelled along in the job.
  EXPECT_EQ(failed->done, 1u);
}

TEST_F(PasteTest, StopFlagAndMovesAreReported) {
  put("m/a.txt");
  put("m/b.txt");
  auto out = run(job({{"m/a.txt", "a.txt", false}, {"m/b.txt", "b.txt", false}}, "n", true));
  auto* f = std::get_if<PasteFinished>(&out);
  ASSERT_TRUE(f);
  // Lists the source paths in job order, not the targets.
  EXPECT_EQ(f->moved, (std::vector<std::string>{"m/a.txt", "m/b.txt"}));
  EXPECT_TRUE(server.state()["files"].contains("n/b.txt"));
  EXPECT_FALSE(server.state()["files"].contains("m/b.txt"));

  // With the flag set before the start, the job ends before its first request. That is still a
  // PasteFinished, told apart by stopped and a done count of 0.
  stop->store(true);
  const uint64_t before = server.last_seq();
  out = run(job({{"n/a.txt", "a.txt", false}}, "m"));
  f = std::get_if<PasteFinished>(&out);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->stopped);
  EXPECT_EQ(f->done, 0u);
  EXPECT_TRUE(server.log_since(before).empty());
}

}  // namespace
}  // namespace vorna::cloud
