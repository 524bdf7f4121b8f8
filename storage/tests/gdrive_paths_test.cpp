// Drive paths, the folder chain and listings against the fake Drive server.
#include <gtest/gtest.h>

#include "gdrive_fixture.hpp"

namespace vorna::storage::gdrive::test {
namespace {

// The value, or the error text as a failure of the test.
template <class T>
T ok(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

size_t named(FakeDrive& fake, const std::string& name) {
  size_t n = 0;
  for (auto& f : fake.files()) n += f["name"] == name;
  return n;
}

rt::Task<std::pair<Result<std::optional<std::string>>, Result<std::optional<std::string>>>> two_chains(DriveClient c) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto a = rt::spawn(ex, drive_folder_id(c, "x/y", true));
  auto b = rt::spawn(ex, drive_folder_id(c, "/x//y/", true));
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  co_return std::pair{std::move(*ra), std::move(*rb)};
}

TEST(DriveFolders, ChainsAreCreatedOnceAndCachedAndALostReplyMakesNoTwin) {
  FakeDrive fake;
  DriveClient c = fake.client();
  auto [a, b] = fake.run(two_chains(c));
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error().text);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(named(fake, "x"), 1u);
  EXPECT_EQ(named(fake, "y"), 1u);
  fake.clear_log();
  EXPECT_EQ(ok(fake.run(drive_folder_id(c, "x/y", false))), *a);
  EXPECT_EQ(ok(fake.run(drive_folder_id(c, "//", true))), std::optional<std::string>("root"));
  EXPECT_TRUE(fake.log().empty()) << "cached chains cost no request";

  // The creation is handled by Drive but its reply is lost: a gateway's 502, or a body cut
  // short. The folder is looked up, not made twice.
  const std::pair<const char*, Json> lost[] = {
      {"gateway", {{"method", "POST"}, {"path", "/drive/v3/files"}, {"action", "lose"}}},
      {"cut", {{"method", "POST"}, {"path", "/drive/v3/files"}, {"action", "lose"}, {"cut", true}}},
  };
  for (const auto& [name, f] : lost) {
    fake.clear_log();
    fake.fault(f);
    auto made = fake.run(drive_folder_id(c, std::string("x/") + name, true));
    ASSERT_TRUE(made && *made) << name << ": " << (made ? "none" : made.error().text);
    EXPECT_EQ(named(fake, name), 1u) << name;
    EXPECT_EQ(fake.count("POST", "/drive/v3/files"), 1u) << name;
  }
  // A 503 that made nothing leads to a second creation after the look-up.
  fake.fault({{"method", "POST"}, {"path", "/drive/v3/files"}, {"status", 503}});
  auto busy = fake.run(drive_folder_id(c, "x/busy", true));
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ(named(fake, "busy"), 1u);

  // A file of the component's name does not stand for the folder.
  fake.add_file({{"name", "plain"}, {"content", b64("data")}});
  auto beside = fake.run(drive_folder_id(c, "plain/inner", true));
  ASSERT_TRUE(beside && *beside);
  EXPECT_EQ(named(fake, "plain"), 2u);
  // Without the create flag a missing folder is none, not an error.
  EXPECT_EQ(ok(fake.run(drive_folder_id(fake.client(), "nowhere/deeper", false))), std::optional<std::string>());
}

TEST(DrivePathsLive, ResolveWalkListAndDelete) {
  FakeDrive fake;
  DriveClient c = fake.client();
  const std::string dir = fake.add_file({{"name", "a"}, {"mimeType", std::string(kFolderType)}});
  const std::string real = fake.add_file({{"name", "b"}, {"parent", dir}, {"content", b64("12345")}});
  // A name holding "/" in the root, which a path could mistake for a/b.
  fake.add_file({{"name", "a/b"}, {"content", b64("impostor bytes")}});
  const std::string quoted = fake.add_file({{"name", R"(it's a\b)"}, {"parent", dir}, {"content", b64("q")}});
  fake.add_file({{"name", "doc"}, {"parent", dir}, {"mimeType", "application/vnd.google-apps.document"}, {"native", true}});
  const std::string sub = fake.add_file({{"name", "sub"}, {"parent", dir}, {"mimeType", std::string(kFolderType)}});
  fake.add_file({{"name", "deep"}, {"parent", sub}, {"content", b64("xyz")}});

  auto walk = fake.run(drive_walk_tree(c, ""));
  ASSERT_TRUE(walk) << walk.error().text;
  std::map<std::string, uint64_t> seen(walk->begin(), walk->end());
  EXPECT_EQ(walk->size(), seen.size()) << "no path twice";
  EXPECT_EQ(seen, (std::map<std::string, uint64_t>{{"a/b", 5}, {R"(a/it's a\b)", 1}, {"a/doc", 0}, {"a/sub/deep", 3}}));
  EXPECT_EQ(c.shared->paths.get("a/b", EntryKind::NotFolder), real);

  DriveClient fresh = fake.client();
  EXPECT_EQ(ok(fake.run(drive_resolve_path(fresh, "/a/b", EntryKind::NotFolder))), std::optional<std::string>(real));
  EXPECT_EQ(ok(fake.run(drive_resolve_path(fresh, R"(a/it's a\b)", EntryKind::Any))), std::optional<std::string>(quoted));
  EXPECT_EQ(ok(fake.run(drive_resolve_path(fresh, "a", EntryKind::NotFolder))), std::optional<std::string>());
  fake.clear_log();
  EXPECT_EQ(ok(fake.run(drive_resolve_path(fresh, "///", EntryKind::Any))), std::optional<std::string>());
  EXPECT_EQ(ok(fake.run(drive_walk_tree(fresh, "missing"))), (std::vector<std::pair<std::string, uint64_t>>{}));
  EXPECT_EQ(fake.count("GET", "/files"), 1u) << "the empty path asks nothing; a missing folder one search";

  // Pages of two: five children come in three requests, in order.
  for (int i = 0; i < 4; ++i) fake.add_file({{"name", "p" + std::to_string(i)}, {"parent", sub}, {"content", b64("")}});
  fake.config({{"pageSize", 2}});
  fake.clear_log();
  auto listed = fake.run(drive_list_folder(fresh, sub));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0].name, "deep");
  EXPECT_EQ((*listed)[4].name, "p3");
  EXPECT_EQ(fake.count("GET", "/drive/v3/files"), 3u);

  auto gone = fake.run(drive_delete(fresh, real));
  EXPECT_TRUE(gone);
  auto again = fake.run(drive_delete(fresh, real));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text.rfind("files.delete: HTTP 404 Not Found {", 0), 0u) << again.error().text;
}

}  // namespace
}  // namespace vorna::storage::gdrive::test
