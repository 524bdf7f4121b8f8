// A send session's own web-seed mirror: keyed by relative path, and seen only by the catalog
// writers that session hands it to.
#include "vorna/catalog/seed_mirror.hpp"

#include <gtest/gtest.h>

#include "vorna/catalog/catalog_msg.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/catalog/watcher.hpp"
#include "vorna/core/proto.hpp"

namespace vorna::catalog {
namespace {

// Builds a pending one-byte entry. `rel` may be empty, as for a file added on its own, and the
// mirror is then looked up by `name`.
core::FileManifest file(std::string rel, std::string name) {
  core::FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel);
  m.size = 1;
  m.pending = true;
  return m;
}

// A parse failure is recorded without stopping the test and gives an empty list, so the caller's
// comparison with a non-empty list fails as well.
std::vector<std::string> seeds_of(const std::string& json) {
  auto c = core::parse_catalog(json);
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? c->web_seeds : std::vector<std::string>{};
}

TEST(SessionSeedMirror, FilesOfOneNameInTwoFoldersKeepTheirOwnUrls) {
  auto mirror = SessionSeedMirror::make({{"Top/a/README", "https://s3.test/b/Top/a/README?sig=1"},
                                         {"Top/b/README", "https://s3.test/b/Top/b/README?sig=2"},
                                         {"lone.bin", "https://s3.test/b/lone.bin?sig=3"}});
  ASSERT_TRUE(mirror);
  // Three entries share the name README, so a lookup by name could not tell them apart.
  // Top/c/README has no key and gets "" in its slot, which keeps the list parallel to the files.
  const std::vector<core::FileManifest> files = {file("Top/a/README", "README"), file("Top/b/README", "README"),
                                                 file("Top/c/README", "README"), file("", "lone.bin")};
  EXPECT_EQ(seeds_of(write_catalog_json("t", files, {}, {}, 0, mirror)),
            (std::vector<std::string>{"https://s3.test/b/Top/a/README?sig=1", "https://s3.test/b/Top/b/README?sig=2", "",
                                      "https://s3.test/b/lone.bin?sig=3"}));
  EXPECT_FALSE(SessionSeedMirror::make({})) << "an empty map is no mirror";
  // Without a mirror the key is left out altogether, rather than written as a list of empty
  // strings.
  EXPECT_EQ(write_catalog_json("t", files, {}, {}, 0, nullptr).find("webSeeds"), std::string::npos);
}

TEST(SessionSeedMirror, AnotherSessionNeverSeesTheUrls) {
  install_web_seed_mirror(nullptr);
  auto first = SessionSeedMirror::make({{"x.bin", "https://s3.test/first/x.bin?sig=secret"}});
  const std::vector<core::FileManifest> files = {file("", "x.bin")};
  EXPECT_EQ(seeds_of(write_catalog_json("t1", files, {}, {}, 0, first)),
            (std::vector<std::string>{"https://s3.test/first/x.bin?sig=secret"}));
  // A later session without a mirror of its own, and one with another mirror.
  EXPECT_EQ(write_catalog_json("t2", files, {}, {}, 0, nullptr).find("secret"), std::string::npos);
  // Leaves the mirror argument out, where the call above passes an explicit null.
  EXPECT_EQ(write_catalog_json("t2", files, {}, {}, 0).find("secret"), std::string::npos);
  auto second = SessionSeedMirror::make({{"y.bin", "https://s3.test/second/y.bin"}});
  // A mirror that knows none of the files still yields one slot per file: {""}, not an absent
  // list.
  EXPECT_EQ(seeds_of(write_catalog_json("t3", files, {}, {}, 0, second)), (std::vector<std::string>{""}));

  // The delta writer of a session uses that session's mirror, by relative path.
  auto c = catalog_new();
  catalog_add_pending(*c, "/src/a/README", "Top/a/README", 5);
  catalog_add_pending(*c, "/src/b/README", "Top/b/README", 6);
  DeltaState st;
  // Only one of the two README entries has a URL, so a match by name would wrongly fill the first
  // slot too.
  st.session_mirror = SessionSeedMirror::make({{"Top/b/README", "https://s3.test/s/Top/b/README"}});
  auto msgs = catalog_delta_pass(st, *c);
  ASSERT_EQ(msgs.size(), 1u);
  // Both new entries travel in one op, whose seeds follow the order the entries were added in.
  ASSERT_EQ(msgs[0].ops.size(), 1u);
  EXPECT_EQ(msgs[0].ops[0].web_seeds, (std::vector<std::string>{"", "https://s3.test/s/Top/b/README"}));
}

}  // namespace
}  // namespace vorna::catalog
