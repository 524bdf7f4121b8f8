#include "vorna/send/offered_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorna::send {
namespace {

core::FileManifest named(const std::string& n) {
  core::FileManifest m;
  m.name = n;
  return m;
}

std::vector<core::FileManifest> files(std::initializer_list<const char*> names) {
  std::vector<core::FileManifest> out;
  for (const char* n : names) out.push_back(named(n));
  return out;
}

core::CatalogOp op(uint64_t at, uint64_t remove, std::initializer_list<const char*> added = {}) {
  core::CatalogOp o;
  o.at = at;
  o.remove = remove;
  o.files = files(added);
  return o;
}

core::CatalogDelta delta(uint64_t seq, std::vector<core::CatalogOp> ops, uint64_t total) {
  core::CatalogDelta d;
  d.seq = seq;
  d.ops = std::move(ops);
  d.total = total;
  return d;
}

std::string name_at(const OfferedView& v, uint64_t i) {
  auto m = v.held_file(i);
  return m ? m->name : "-";
}

// A receiver a few deltas behind names files by places in an older, longer list: a place past
// the end of the present one is followed through the deltas since; places inside it are this
// list's own, and a file taken out is none.
TEST(OfferedView, PlacesPastTheEndAreFollowedThroughTheDeltasSince) {
  struct Case {
    const char* name;
    std::vector<core::CatalogDelta> deltas;
    std::vector<std::string> want;  // held_file(0..5)
    size_t known;
  };
  const std::vector<Case> cases = {
      {"no delta", {}, {"a", "b", "c", "d", "e", "-"}, 5},
      {"one taken out", {delta(1, {op(1, 1)}, 4)}, {"a", "c", "d", "e", "e", "-"}, 5},
      {"two taken out, one put in", {delta(1, {op(0, 2, {"x"}), op(2, 1)}, 3)}, {"x", "c", "e", "-", "e", "-"}, 5},
      {"last one taken out", {delta(1, {op(4, 1)}, 4)}, {"a", "b", "c", "d", "-", "-"}, 5},
      {"two deltas", {delta(1, {op(0, 1)}, 4), delta(2, {op(0, 1)}, 3)}, {"c", "d", "e", "e", "e", "-"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferedView v;
    v.reset(files({"a", "b", "c", "d", "e"}));
    for (const auto& d : c.deltas) v.apply(catalog::CatalogUpdate(d));
    std::vector<std::string> got;
    for (uint64_t i = 0; i < 6; ++i) got.push_back(name_at(v, i));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(v.known_size(), c.known);
  }
  // A whole catalog leaves nothing to follow.
  OfferedView v;
  v.reset(files({"a", "b", "c"}));
  v.apply(catalog::CatalogUpdate(delta(1, {op(0, 1)}, 2)));
  core::Catalog whole;
  whole.files = files({"p"});
  v.apply(catalog::CatalogUpdate(whole));
  EXPECT_EQ(name_at(v, 0), "p");
  EXPECT_EQ(name_at(v, 2), "-");
  EXPECT_EQ(v.known_size(), 1u);
}

TEST(LivePosition, FindsTheHeldFileWhereRemovalsMovedIt) {
  auto live = catalog::catalog_new();
  for (const char* n : {"a", "b", "c", "d", "b"}) catalog::catalog_add_pending(*live, n, std::string("top/") + n, 1);
  auto held = [](const char* n) {
    core::FileManifest m;
    m.name = n;
    m.rel_path = std::string("top/") + n;
    return m;
  };
  struct Case {
    const char* name;
    uint64_t hint;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"b", 4, 4},             // still at its place
      {"c", 4, 2},             // moved down by two
      {"b", 3, 1},             // the nearest one below, not the later namesake
      {"d", 1, 3},             // above the hint
      {"d", 9, 3},             // a hint past the end
      {"z", 2, std::nullopt},  // gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.hint));
    EXPECT_EQ(live->visit(live_locator(held(c.name), c.hint)), c.want);
  }
}

}  // namespace
}  // namespace vorna::send
