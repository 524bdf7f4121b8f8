#pragma once
// Shared pieces of the sink tests: manifests of given content, and a test area with the
// destination root beside a sentinel folder that must never change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::recv::test {
namespace fs = std::filesystem;

inline core::FileManifest manifest_of(std::string_view rel_path, std::string_view content,
                                      int64_t chunk_size = 65536) {
  core::FileManifest m;
  m.rel_path = std::string(rel_path);
  m.name = fs::path(m.rel_path).filename().string();
  m.size = static_cast<int64_t>(content.size());
  m.chunk_size = chunk_size;
  m.chunk_count = m.size == 0 ? 0 : (m.size + chunk_size - 1) / chunk_size;
  auto b = byte_vector_of(content);
  m.root_hash = crypto::blake3(b);
  return m;
}

inline Components comps_of(std::string_view rel) {
  auto c = rel_path_components(rel);
  if (!c) throw std::runtime_error("bad test path " + std::string(rel));
  return *c;
}

inline std::string slurp(const fs::path& p) { return testsupport::read_text(p); }

inline void spit(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every entry below `dir`: relative path → "d", "l:<target>" or the file's content.
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "d";
    else out[rel] = slurp(it->path());
  }
  return out;
}

// A destination root ("dest") and a sentinel folder ("outside") in a fresh area; at the end
// the sentinel and the area itself must be exactly as the test set them up.
class SinkArea : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(outside() / "target.txt", "outside content");
    fs::create_directories(outside() / "folder");
    fs::create_directories(root());
  }
  void TearDown() override {
    auto names = tree_of(area_.path());
    std::map<std::string, std::string> around;
    for (auto& [k, v] : names)
      if (k != "dest" && !k.starts_with("dest/")) around[k] = v;
    auto want = expected_outside_;
    want["outside"] = "d";
    want["outside/target.txt"] = "outside content";
    want["outside/folder"] = "d";
    EXPECT_EQ(around, want) << "something changed outside the destination root";
  }
  fs::path root() const { return area_.path() / "dest"; }
  fs::path outside() const { return area_.path() / "outside"; }
  // Entries a test itself adds outside the root (so the final check expects them).
  void expect_outside(const std::string& rel, const std::string& what) { expected_outside_[rel] = what; }

  // The general road: reserve, write the partial, publish.
  Result<fs::path> receive(FolderSink& sink, std::string_view rel, std::string_view content) {
    auto c = comps_of(rel);
    auto m = manifest_of(rel, content);
    VORNA_TRY(sink.reserve(c, m));
    auto f = VORNA_TRY(sink.open_partial(c));
    VORNA_TRY(f.write_at(0, byte_vector_of(content)));
    return sink.publish(c);
  }
  // The direct road, start to end; nullptr from prepare_file is an error here.
  Result<fs::path> receive_direct(FolderSink& sink, std::string_view rel, std::string_view content, int64_t ms = 0) {
    auto c = comps_of(rel);
    auto m = manifest_of(rel, content);
    auto p = VORNA_TRY(sink.prepare_file(c, m, ms));
    if (!p) return fail("not applicable");
    VORNA_TRY(p->create());
    auto b = byte_vector_of(content);
    VORNA_TRY(p->write_all(b));
    p->finish();
    auto h = VORNA_TRY(p->read_back_root(b, m.root_hash));
    if (h != m.root_hash) return fail("read back differs");
    return p->publish();
  }

  // Runs of thousands of files go to memory so that flushing each file stays cheap.
  static fs::path area_parent() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
  testsupport::TempDir area_{"vorna-sink", area_parent()};
  std::map<std::string, std::string> expected_outside_;
};

}  // namespace vorna::recv::test
