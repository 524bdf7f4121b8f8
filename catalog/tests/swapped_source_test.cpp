// A walked file whose path is made to lead elsewhere after it was walked: the file, its
// folder, the added folder or one above it swapped for a link out of the added folder, or the
// added folder replaced by another. Neither serving nor hashing may read what
// the path now leads to. A file saved anew in its place (another inode of the same size and
// time) is not served as the catalogued one; in an added folder it is hashed anew and offered,
// added on its own it is no longer the file the user chose.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/serve.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::catalog {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
namespace fs = std::filesystem;

constexpr int64_t kTime = 1'600'000'000;

// above/shared/sub/victim.txt is catalogued, walked as part of shared/ or added on its own;
// outside/ holds files of the same size and time at the paths a swap may lead to.
struct Swapped {
  ScratchDir dir{"swap"};
  fs::path shared = dir / "above" / "shared";
  fs::path victim = shared / "sub" / "victim.txt";
  CatalogHandle catalog = catalog_new();
  WalkOutput walked;
  uint64_t index = 0;

  // Walked (unless added on its own) and, unless `catalogued` is false, catalogued.
  explicit Swapped(bool on_its_own, bool catalogued = true) {
    testing::write_text(victim, "victim bytes");
    testing::write_text(dir / "outside" / "secret.txt", "TOP SECRET!!");
    testing::write_text(dir / "outside" / "sub" / "victim.txt", "TOP SECRET!!");
    testing::write_text(dir / "outside" / "shared" / "sub" / "victim.txt", "TOP SECRET!!");
    testing::write_text(shared / "sub" / ".victim.txt.new", "edited bytes");
    for (const fs::path& p : {victim, dir / "outside" / "secret.txt", dir / "outside" / "sub" / "victim.txt",
                              dir / "outside" / "shared" / "sub" / "victim.txt", shared / "sub" / ".victim.txt.new"})
      testing::set_mtime(p, kTime);
    if (on_its_own) {
      index = catalog_add_pending(*catalog, victim, "", 12);
      return;
    }
    walk_filter_source(shared, "shared", "", WalkFilter{}, walked);
    if (catalogued) catalogue();
  }

  void catalogue() {
    for (const auto& f : walked.files)
      if (f.path == victim) index = catalog_add_walked(*catalog, f, walked.root);
  }
};

struct SwapCase {
  const char* name;
  std::function<void(Swapped&)> swap;
  bool saved_anew = false;  // a plain file in the path's place: in an added folder, hashed anew
};

const SwapCase kSwaps[] = {
    // outside/secret.txt has the victim's size and time: only the open tells them apart.
    {"the file swapped for a link",
     [](Swapped& s) {
       fs::remove(s.victim);
       fs::create_symlink(s.dir / "outside" / "secret.txt", s.victim);
     }},
    {"its folder swapped for a link",
     [](Swapped& s) {
       fs::rename(s.shared / "sub", s.dir / "moved-away");
       fs::create_directory_symlink(s.dir / "outside" / "sub", s.shared / "sub");
     }},
    {"the added folder swapped for a link",
     [](Swapped& s) {
       fs::rename(s.shared, s.dir / "moved-away");
       fs::create_directory_symlink(s.dir / "outside", s.shared);
     }},
    {"a folder above the added one swapped for a link",
     [](Swapped& s) {
       fs::rename(s.dir / "above", s.dir / "moved-away");
       fs::create_directory_symlink(s.dir / "outside", s.dir / "above");
     }},
    {"the added folder replaced by another of the same files",
     [](Swapped& s) {
       fs::rename(s.shared, s.dir / "moved-away");
       fs::create_directory(s.shared);
       fs::rename(s.dir / "outside" / "sub", s.shared / "sub");
     }},
    {"the file saved anew in its place, of its size and time",
     [](Swapped& s) { fs::rename(s.shared / "sub" / ".victim.txt.new", s.victim); }, true},
};

std::string first_chunk(const ServedFile& served) {
  auto bytes = core::read_chunk_at(*served.source, 0);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(unreadable)";
}

// Swapped after hashing: the serve answers as for a changed file, and the hashing that follows
// takes the entry out rather than offering what the path leads to now.
void serve_after_swap(const SwapCase& c, bool on_its_own) {
  Swapped s(on_its_own);
  ASSERT_TRUE(hash_catalog_file(s.catalog, s.index, s.victim));
  rt::Runtime runtime{2, 2};
  {
    auto before = runtime.block_on(serve_offered_file(s.catalog, 0, 1s));
    ASSERT_TRUE(before) << before.error().text;
    EXPECT_EQ(first_chunk(*before), "victim bytes");
  }
  c.swap(s);
  testsupport::DiagCapture diag;
  auto r = runtime.block_on(serve_offered_file(s.catalog, 0, 1s));
  ASSERT_FALSE(r) << "served: " << first_chunk(*r);
  EXPECT_EQ(r.error().text, kChangedOnSender);
  if (c.saved_anew && !on_its_own) {
    // Offered again once hashed anew, with what the file holds now.
    std::string served;
    EXPECT_TRUE(testsupport::eventually([&] {
      auto again = runtime.block_on(serve_offered_file(s.catalog, 0, 1s));
      if (again) served = first_chunk(*again);
      return served == "edited bytes";
    })) << served << "\n" << diag.text();
    return;
  }
  EXPECT_TRUE(diag.wait_for("[host] " + s.victim.string() + ": " + std::string(kNoLongerRegular) +
                            " \u2014 no longer shared\n"))
      << diag.text();
  auto later = runtime.block_on(serve_offered_file(s.catalog, 0, 1s));
  ASSERT_FALSE(later) << "served: " << first_chunk(*later);
  EXPECT_EQ(later.error().text, kNoLongerOffered);
}

TEST(SwappedSource, IsNotServedAndLeavesTheCatalogWhenPreparedAgain) {
  for (const auto& c : kSwaps)
    for (bool on_its_own : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on_its_own ? ", added on its own" : ", walked"));
      serve_after_swap(c, on_its_own);
    }
}

// Swapped between the catalog and its hashing, the first one or one after the entry went back
// to pending: the hashing refuses the file (a file saved anew in its place is hashed).
void hash_after_swap(const SwapCase& c, bool on_its_own, bool hashed_before) {
  Swapped s(on_its_own);
  if (hashed_before) {
    ASSERT_TRUE(hash_catalog_file(s.catalog, s.index, s.victim));
    ASSERT_TRUE(s.catalog->make_pending(s.index, 12));
  }
  c.swap(s);
  auto r = hash_catalog_file(s.catalog, s.index, s.victim);
  if (c.saved_anew && !on_its_own) {
    ASSERT_TRUE(r) << r.error().text;
    auto e = s.catalog->find(s.index);
    ASSERT_TRUE(e && std::holds_alternative<HashedEntry>(*e));
    EXPECT_EQ(testing::hex_of(std::get<HashedEntry>(*e).manifest.root_hash), testing::b3sum_of(s.victim));
    return;
  }
  ASSERT_FALSE(r) << "hashed as "
                  << testing::hex_of(std::get<HashedEntry>(s.catalog->find(s.index).value()).manifest.root_hash);
  EXPECT_EQ(r.error().text, s.victim.string() + ": " + std::string(kNoLongerRegular));
  EXPECT_FALSE(s.catalog->find(s.index));
}

TEST(SwappedSource, IsRefusedByTheHashing) {
  for (const auto& c : kSwaps)
    for (bool on_its_own : {false, true})
      for (bool hashed_before : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (on_its_own ? ", added on its own" : ", walked") +
                     (hashed_before ? ", hashed before" : ", never hashed"));
        hash_after_swap(c, on_its_own, hashed_before);
      }
}

// Swapped between the walk and the catalog: the entry is what the walk found, so neither the
// hashing nor a serve reads what the path leads to by then (a file saved anew in its place is
// hashed anew, as above).
TEST(SwappedSource, BetweenTheWalkAndTheCatalogIsRefused) {
  rt::Runtime runtime{2, 2};
  for (const auto& c : kSwaps) {
    SCOPED_TRACE(c.name);
    Swapped s(false, false);
    c.swap(s);
    s.catalogue();
    auto r = hash_catalog_file(s.catalog, s.index, s.victim);
    auto served = runtime.block_on(serve_offered_file(s.catalog, 0, 1s));
    if (c.saved_anew) {
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_TRUE(served) << served.error().text;
      EXPECT_EQ(first_chunk(*served), "edited bytes");
      continue;
    }
    ASSERT_FALSE(served) << "served: " << first_chunk(*served);
    EXPECT_EQ(served.error().text, kNoLongerOffered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, s.victim.string() + ": " + std::string(kNoLongerRegular));
  }
}

// One selection of each kind, the folder link named as given.
void selection_through_a_link_is_served(const std::string& named) {
  ScratchDir d("swap");
  testing::write_text(d / "real" / "sub" / "f.txt", "through the folder link");
  testing::write_text(d / "real" / "lone.txt", "through the file link");
  fs::create_directory_symlink(d / "real", d / "folder-link");
  fs::create_symlink(d / "real" / "lone.txt", d / "file-link");
  auto catalog = catalog_new();
  WalkOutput walked;
  walk_filter_source(d / named, "folder-link", "", WalkFilter{}, walked);
  ASSERT_EQ(walked.files.size(), 2u);
  std::vector<std::pair<uint64_t, fs::path>> added;
  for (const auto& f : walked.files)
    if (f.path.filename() == "f.txt") added.emplace_back(catalog_add_walked(*catalog, f, walked.root), f.path);
  added.emplace_back(catalog_add_pending(*catalog, d / "file-link", "", 21), d / "file-link");
  for (const auto& [index, path] : added) ASSERT_TRUE(hash_catalog_file(catalog, index, path)) << path;
  rt::Runtime runtime{2, 2};
  auto r = runtime.block_on(serve_offered_files(catalog, {at_position(0), at_position(1)}, 1s));
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[0]) << r[0].error().text;
  EXPECT_EQ(first_chunk(*r[0]), "through the folder link");
  ASSERT_TRUE(r[1]) << r[1].error().text;
  EXPECT_EQ(first_chunk(*r[1]), "through the file link");
}

// Links the user chose are followed: a folder added through a link (named with or without a
// trailing "/") and a file added as a link are served.
TEST(SwappedSource, ASelectionMadeThroughALinkIsServed) {
  for (const char* named : {"folder-link", "folder-link/"}) {
    SCOPED_TRACE(named);
    selection_through_a_link_is_served(named);
  }
}

}  // namespace
}  // namespace vorna::catalog
