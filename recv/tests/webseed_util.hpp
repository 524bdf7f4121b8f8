#pragma once
// Pieces of the web-seed tests: a file with its chaining values, its partial file and journal
// as a receiver holds them; the fault seed server with its request log; environment switches
// set for one test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "vorna/crypto/blake3.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::recv::test {
namespace fs = std::filesystem;

// An environment variable set (or unset) while the guard lives.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The original file (what the seed serves and the peer would send) and the receiver's state.
class SeedFixture {
 public:
  SeedFixture(uint64_t chunks, uint64_t chunk_size = 16384, uint64_t short_last = 1000, uint64_t seed = 7)
      : content_(testsupport::pattern_bytes(chunks * chunk_size - short_last, seed)) {
    manifest_.name = "seeded.bin";
    manifest_.size = static_cast<int64_t>(content_.size());
    manifest_.chunk_size = static_cast<int64_t>(chunk_size);
    manifest_.chunk_count = static_cast<int64_t>(chunks);
    manifest_.root_hash = crypto::blake3(content_);
    for (uint64_t i = 0; i < chunks; ++i) {
      auto cv = crypto::chunk_cv(chunk(i), i, chunk_size);
      if (!cv) throw std::runtime_error(cv.error().text);
      cv_layer_.cvs.push_back(*cv);
    }
    original_ = testsupport::write_bytes(dir_ / "original.bin", content_);
    reset_receiver();
  }

  // A fresh partial file and journal, as for a file seen for the first time.
  void reset_receiver() {
    journal_.reset();
    partial_.reset();
    fs::remove(dest() + ".vorna");
    fs::remove(catalog::resume_journal_path(dest()));
    auto j = catalog::open_resume_journal_at(dest(), manifest_);
    if (!j) throw std::runtime_error(j.error().text);
    journal_ = *j;
    auto f = platform::FdFile::open_rw(dest() + ".vorna");
    if (!f) throw std::runtime_error(f.error().text);
    if (auto l = f->set_len(content_.size()); !l) throw std::runtime_error(l.error().text);
    partial_ = std::make_shared<const platform::FdFile>(std::move(*f));
  }

  std::span<const uint8_t> chunk(uint64_t i) const {
    const uint64_t cs = static_cast<uint64_t>(manifest_.chunk_size);
    const uint64_t off = i * cs;
    return std::span<const uint8_t>(content_).subspan(off, std::min<uint64_t>(cs, content_.size() - off));
  }
  // As if the chunk had come earlier: written and marked.
  void mark_present(uint64_t i) {
    ASSERT_TRUE(write_seed_chunk(*partial_, *journal_, i, static_cast<uint64_t>(manifest_.chunk_size), chunk(i)));
  }
  // The sender's part: every chunk the journal lacks is written and marked.
  uint64_t complete_from_peer() {
    uint64_t n = 0;
    for (uint64_t i = 0; i < chunk_count(); ++i) {
      if (catalog::journal_has_chunk(*journal_, static_cast<int64_t>(i))) continue;
      mark_present(i);
      ++n;
    }
    return n;
  }
  std::vector<uint8_t> partial_bytes(uint64_t i) const {
    std::vector<uint8_t> b(chunk(i).size());
    auto r = partial_->read_at(i * static_cast<uint64_t>(manifest_.chunk_size), b);
    if (!r) throw std::runtime_error(r.error().text);
    return b;
  }
  std::set<uint64_t> present() const {
    std::set<uint64_t> s;
    for (uint64_t i = 0; i < chunk_count(); ++i)
      if (catalog::journal_has_chunk(*journal_, static_cast<int64_t>(i))) s.insert(i);
    return s;
  }

  std::string dest() const { return (dir_ / "dest.bin").string(); }
  std::string partial_path() const { return dest() + ".vorna"; }
  const fs::path& original() const { return original_; }
  const fs::path& dir() const { return dir_.path(); }
  const core::FileManifest& manifest() const { return manifest_; }
  const core::CvLayer& cv_layer() const { return cv_layer_; }
  const catalog::ResumeJournalPtr& journal() const { return journal_; }
  const std::shared_ptr<const platform::FdFile>& partial() const { return partial_; }
  uint64_t chunk_count() const { return static_cast<uint64_t>(manifest_.chunk_count); }
  uint64_t chunk_size() const { return static_cast<uint64_t>(manifest_.chunk_size); }

 private:
  testsupport::TempDir dir_{"vorna-webseed"};
  std::vector<uint8_t> content_;
  core::FileManifest manifest_;
  core::CvLayer cv_layer_;
  fs::path original_;
  catalog::ResumeJournalPtr journal_;
  std::shared_ptr<const platform::FdFile> partial_;
};

// One request the fault server saw.
struct SeedRequest {
  std::string path;
  std::string query;
  std::optional<std::pair<uint64_t, uint64_t>> range;
  int active = 0;
};

// The fault seed server as a child process serving `file`.
class FaultSeed {
 public:
  explicit FaultSeed(const fs::path& file, std::string host = "127.0.0.1", int port = 0)
      : host_(std::move(host)),
        child_({"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/seed-fault.mjs", "--file", file.string(),
                "--log", (dir_ / "requests.jsonl").string(), "--host", host_, "--port", std::to_string(port)},
               testsupport::output_files(dir_.path(), "seed-fault")) {
    auto at = child_.wait_out("listening ");
    if (!at) throw std::runtime_error("seed server did not start: " + child_.transcript());
    port_ = std::stoi(child_.out().substr(*at + 10));
  }
  std::string url(const std::string& path_and_query) const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_) + path_and_query;
  }
  int port() const { return port_; }

  std::vector<SeedRequest> requests() const {
    std::vector<SeedRequest> out;
    std::string text = testsupport::read_text(dir_ / "requests.jsonl");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      auto j = nlohmann::json::parse(text.substr(start, nl - start));
      SeedRequest r{j["path"], j["query"], std::nullopt, j["active"]};
      if (j["range"].is_array()) r.range = std::make_pair(j["range"][0].get<uint64_t>(), j["range"][1].get<uint64_t>());
      out.push_back(std::move(r));
      start = nl + 1;
    }
    return out;
  }
  // Requests per chunk index, from their ranges.
  std::map<uint64_t, int> per_chunk(uint64_t chunk_size) const {
    std::map<uint64_t, int> m;
    for (const auto& r : requests())
      if (r.range) ++m[r.range->first / chunk_size];
    return m;
  }
  int peak() const {
    int p = 0;
    for (const auto& r : requests()) p = std::max(p, r.active);
    return p;
  }

 private:
  testsupport::TempDir dir_{"vorna-seed-fault"};
  std::string host_;
  testsupport::ChildProcess child_;
  int port_ = 0;
};

// A port on which nothing listens (just given back).
inline int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace vorna::recv::test
