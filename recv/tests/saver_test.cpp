#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <zstd.h>

#include <map>
#include <set>
#include <system_error>

#include "control_writer.hpp"
#include "sink_util.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/saver.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv::test {
namespace {

using namespace std::chrono_literals;

TEST(SaverKeys, ClashKeysFoldWhatFileSystemsFold) {
  auto key = [](std::string rel) {
    Components c;
    for (size_t s = 0, e; s <= rel.size(); s = e + 1) {
      e = rel.find('/', s);
      if (e == std::string::npos) e = rel.size();
      c.push_back(rel.substr(s, e - s));
    }
    return clash_key(c);
  };
  const std::vector<std::pair<std::string, std::string>> same = {
      {"R\xc3\xa9sum\xc3\xa9.txt", "Re\xcc\x81sume\xcc\x81.txt"},  // precomposed and decomposed
      {"Docs/README.md", "docs/readme.MD"},
      {"a/b.txt", "a./b.txt"},
      {"a/b.txt", "a /b.txt"},
      {"Stra\xc3\x9f" "e.txt", "STRASSE.txt"},       // full mapping: sharp s upper-cases to SS
      {"\xc3\x89T\xc3\x89", "e\xcc\x81t\xc3\xa9"},  // case and normalisation together
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},      // Greek capital and small
  };
  for (auto& [a, b] : same) EXPECT_EQ(key(a), key(b)) << a << " vs " << b;
  const std::vector<std::pair<std::string, std::string>> differ = {
      {"a.txt", "b.txt"}, {"a/bc", "ab/c"}, {"\xc3\xa9", "e"}, {"a.txt", "a.txt/x"}};
  for (auto& [a, b] : differ) EXPECT_NE(key(a), key(b)) << a << " vs " << b;
  EXPECT_TRUE(has_short_alias_pattern(comps_of("PROGRA~1/x.txt")));
  EXPECT_TRUE(has_short_alias_pattern(comps_of("d/LONGNA~2.TXT")));
  EXPECT_FALSE(has_short_alias_pattern(comps_of("a~b/x~.txt")));
}

TEST(SaverRanges, GroupsCutAndListedRoundRobin) {
  std::vector<Components> paths;
  for (int i = 0; i < 50; ++i) paths.push_back({"A", "f" + std::to_string(i)});
  for (int i = 0; i < 30; ++i) paths.push_back({"B", "f" + std::to_string(i)});
  for (int i = 0; i < 20; ++i) paths.push_back({"C", "f" + std::to_string(i)});
  using R = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(parallel_ranges(paths, 8),
            (R{{0, 13}, {50, 63}, {80, 93}, {13, 26}, {63, 76}, {93, 100}, {26, 39}, {76, 80}, {39, 50}}));
  std::vector<Components> one(20, Components{"x", "y"});
  EXPECT_EQ(parallel_ranges(one, 8), (R{{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 15}, {15, 18}, {18, 20}}));
  // Letter case counts for folders here.
  std::vector<Components> cased = {{"a", "1"}, {"A", "2"}};
  EXPECT_EQ(parallel_ranges(cased, 2), (R{{0, 1}, {1, 2}}));
}

// Decoded control frames of a wire trace (packed frames unpacked, with a mark).
struct WireFrame {
  uint8_t type;
  std::string json;
  bool packed = false;
};
std::vector<WireFrame> decode_trace(const std::vector<uint8_t>& bytes) {
  std::vector<WireFrame> out;
  size_t i = 0;
  while (i < bytes.size()) {
    EXPECT_GE(bytes.size() - i, 5u);
    const uint8_t type = bytes[i];
    const uint32_t len = (uint32_t{bytes[i + 1]} << 24) | (uint32_t{bytes[i + 2]} << 16) | (uint32_t{bytes[i + 3]} << 8) | bytes[i + 4];
    std::span<const uint8_t> body(bytes.data() + i + 5, len);
    if (type == 19) {
      auto f = wire::unpack_packed_body(body);
      EXPECT_TRUE(f.has_value());
      out.push_back({static_cast<uint8_t>(f->type), std::string(f->payload.begin(), f->payload.end()), true});
    } else {
      out.push_back({type, std::string(body.begin(), body.end())});
    }
    i += 5 + len;
  }
  return out;
}

ControlCommand replies_of(std::vector<LaneReply> r) {
  ControlCommand c;
  c.kind = ControlCommand::Kind::Replies;
  c.replies = std::move(r);
  return c;
}
ControlCommand frame_of(uint64_t seq, uint8_t type, std::string json) {
  ControlCommand c;
  c.seq = seq;
  c.frame = encode_control(type, json);
  return c;
}
LaneReply root_reply(uint64_t seq, uint32_t index) {
  LaneReply r;
  r.seq = seq;
  Hash32 h{};
  h[0] = static_cast<uint8_t>(index);
  r.root = std::make_pair(index, h);
  return r;
}

TEST(ControlWriter, FramesWaitForEveryEarlierAnswer) {
  ControlWriterState st;
  st.handle(frame_of(0, 2, "{\"haveBitmap\":null}"));
  st.handle(frame_of(1, 3, "{\"for\":1}"));  // parked: file 0 unanswered
  st.handle(frame_of(2, 2, "{\"for\":2}"));  // parked: files 0 and 1 unanswered
  LaneReply done0;
  done0.seq = 0;
  done0.frames.push_back(encode_control(4, "{\"done\":0}"));
  st.handle(replies_of({done0}));                    // releases the frame for 1
  st.handle(replies_of({root_reply(1, 7)}));         // gathered; releases the frame for 2 after it
  LaneReply done4;
  done4.seq = 4;
  done4.frames.push_back(encode_control(4, "{\"done\":4}"));
  st.handle(replies_of({root_reply(2, 8), root_reply(3, 9), done4}));
  st.write_lane_done();
  auto frames = decode_trace(st.take_output());
  std::vector<std::pair<int, std::string>> got;
  for (auto& f : frames) got.emplace_back(f.type, f.json);
  const std::string r7 = core::hash_hex(root_reply(1, 7).root->second);
  const std::string r8 = core::hash_hex(root_reply(2, 8).root->second);
  const std::string r9 = core::hash_hex(root_reply(3, 9).root->second);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {2, "{\"haveBitmap\":null}"},
                     {4, "{\"done\":0}"},
                     {3, "{\"for\":1}"},
                     {18, "{\"files\":[7],\"roots\":\"" + r7 + "\"}"},
                     {2, "{\"for\":2}"},
                     {18, "{\"files\":[8,9],\"roots\":\"" + r8 + r9 + "\"}"},
                     {4, "{\"done\":4}"},
                 }));
}

TEST(ControlWriter, LaneDoneHoldsAtMost4096AndPacksWhenItPays) {
  for (bool packed : {false, true}) {
    ControlWriterState st;
    ControlCommand p;
    p.kind = ControlCommand::Kind::SetPacked;
    p.packed = packed;
    st.handle(std::move(p));
    std::vector<LaneReply> rs;
    for (uint32_t i = 0; i < 5000; ++i) rs.push_back(root_reply(i, i));
    rs[4999].dw_bps = 12345;
    st.handle(replies_of(std::move(rs)));
    st.write_lane_done();
    auto raw = st.take_output();
    auto frames = decode_trace(raw);
    ASSERT_EQ(frames.size(), 2u);
    std::vector<uint32_t> all;
    for (auto& f : frames) {
      EXPECT_EQ(f.type, 18);
      EXPECT_EQ(f.packed, packed);
      auto ld = core::parse_lane_done(f.json);
      ASSERT_TRUE(ld);
      EXPECT_EQ(ld->roots.size(), ld->files.size() * 64);
      all.insert(all.end(), ld->files.begin(), ld->files.end());
    }
    EXPECT_EQ(core::parse_lane_done(frames[0].json)->files.size(), 4096u);
    EXPECT_EQ(core::parse_lane_done(frames[1].json)->files.size(), 904u);
    EXPECT_EQ(core::parse_lane_done(frames[1].json)->dw_bps, std::optional<int64_t>(12345));
    EXPECT_EQ(core::parse_lane_done(frames[0].json)->dw_bps, std::nullopt);
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(all[i], i);
  }
  // A short record is never packed: packing would not save anything.
  ControlWriterState st;
  ControlCommand p;
  p.kind = ControlCommand::Kind::SetPacked;
  p.packed = true;
  st.handle(std::move(p));
  st.handle(replies_of({root_reply(0, 1)}));
  st.write_lane_done();
  auto frames = decode_trace(st.take_output());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].packed);
}

// ---- scripted runs through the saver ----

// The files of a batch written first, then flushed with one call, then published.
SaverOptions flushed_together(SaverOptions o) {
  o.batch_flush = true;
  return o;
}

std::string content_of(size_t i, size_t size) {
  std::string s = "file " + std::to_string(i) + ":";
  while (s.size() < size) s += static_cast<char>('a' + (i * 7 + s.size()) % 26);
  s.resize(size);
  return s;
}

struct Planned {
  std::string rel;
  std::string content;
  enum class Bad { None, Hash, Path } bad = Bad::None;
};

SaveRequest request_for(const Planned& p, uint64_t seq, bool lane_done, uint8_t codec = 0) {
  SaveRequest r;
  r.manifest = manifest_of(p.rel, p.content);
  r.display_name = p.rel;
  r.components = comps_of(p.rel);
  r.seq = seq;
  r.catalog_index = static_cast<uint32_t>(seq);
  r.lane_done = lane_done;
  r.codec = codec;
  LaneFrame f;
  f.index = seq;
  auto b = byte_vector_of(p.content);
  f.hash = crypto::blake3(b);
  if (p.bad == Planned::Bad::Hash) f.hash[0] ^= 1;
  if (codec == core::kCodecZstd) {
    std::vector<uint8_t> z(ZSTD_compressBound(b.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), b.data(), b.size(), 3));
    f.payload = std::move(z);
    f.compressed = 1;
  } else {
    f.payload = std::move(b);
  }
  r.frame = std::move(f);
  return r;
}

struct RunResult {
  std::vector<WireFrame> frames;
  std::vector<SettledFile> settled;
  uint64_t serial = 0, parallel = 0, pipelined = 0;
  transfer::ProgressHandle progress = transfer::TransferProgress::create();  // every request counts here
};

RunResult run_saver(std::shared_ptr<FolderSink> sink, const std::vector<Planned>& files, bool lane_done,
                    SaverOptions opt, uint8_t codec = 0) {
  std::mutex mu;
  std::vector<uint8_t> trace;
  RunResult res;
  {
    ControlWriter writer([&](std::span<const uint8_t> b) -> Result<void> {
      std::lock_guard lk(mu);
      trace.insert(trace.end(), b.begin(), b.end());
      return {};
    });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    FileSaver saver(sink, [&](ControlCommand c) { writer.send(std::move(c)); }, cancel, opt);
    for (size_t i = 0; i < files.size(); ++i) {
      auto r = request_for(files[i], i, lane_done, codec);
      r.progress = res.progress;
      r.generation = res.progress->reset_count.load();
      r.row = std::make_unique<transfer::LiveFileGuard>(res.progress->file_entry(files[i].rel, 0, std::nullopt));
      saver.requests().push(std::move(r));
    }
    saver.requests().close();
    saver.start();
    while (auto s = saver.outcomes().pop()) res.settled.push_back(std::move(*s));
    saver.join();
    writer.flush();
    res.serial = saver.counts().serial;
    res.parallel = saver.counts().parallel;
    res.pipelined = saver.counts().pipelined;
  }
  res.frames = decode_trace(trace);
  return res;
}

std::vector<uint32_t> lane_done_files(const std::vector<WireFrame>& frames) {
  std::vector<uint32_t> all;
  for (auto& f : frames) {
    EXPECT_EQ(f.type, 18) << f.json;
    auto ld = core::parse_lane_done(f.json);
    EXPECT_TRUE(ld);
    if (ld) all.insert(all.end(), ld->files.begin(), ld->files.end());
  }
  return all;
}

// The record counts the saved files, each once, and nothing of the others: their bytes, their
// writes, and one finished row each, named as shown.
void expect_counted_saved(const RunResult& res, const std::vector<Planned>& files) {
  int64_t bytes = 0, chunks = 0;
  std::vector<std::string> saved;
  for (const auto& s : res.settled) {
    if (s.kind != SettledFile::Kind::Saved || !s.text) continue;
    const auto& f = files[s.catalog_index];
    bytes += int64_t(f.content.size());
    chunks += f.content.empty() ? 0 : 1;
    saved.push_back(f.rel);
  }
  const auto& p = *res.progress;
  EXPECT_EQ(p.bytes_done.load(), bytes);
  EXPECT_EQ(p.chunks_done.load(), chunks);
  EXPECT_EQ(p.bytes_moved.load(), bytes);
  // A file written before a failure stopped the run counts as written, not as done.
  EXPECT_GE(p.stage.write_bytes.load(), uint64_t(bytes));
  EXPECT_EQ(p.files_finished.load(), int64_t(saved.size()));
  std::vector<std::string> finished;
  for (const auto& f : p.finished_files()) {
    finished.push_back(f.name);
    EXPECT_EQ(f.sent, 0);
    EXPECT_EQ(f.holders, 1u);
  }
  EXPECT_EQ(finished, saved);
}

class SaverRun : public SinkArea {};

// 10,000 files through the saver in each mode: every file on disk, every answer in file order.
TEST_F(SaverRun, TenThousandFilesInEveryMode) {
  struct Mode {
    const char* name;
    SaverOptions opt;
    bool parallel_ok;
    uint64_t RunResult::*batches;
  };
  const std::vector<Mode> modes = {
      {"serial", SaverOptions{0, false}, false, &RunResult::serial},
      {"pipelined", SaverOptions{0}, true, &RunResult::pipelined},
      {"parallel", SaverOptions{1'000'000}, true, &RunResult::parallel},
      {"pipelined, flushed together", flushed_together(SaverOptions{0}), true, &RunResult::pipelined},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000}), true, &RunResult::parallel},
  };
  std::vector<Planned> files;
  for (size_t i = 0; i < 10'000; ++i)
    files.push_back({"d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt", content_of(i, 64 + i % 900)});
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const fs::path dir = root() / mode.name;
    auto sink = std::make_shared<FolderSink>(dir);
    auto res = run_saver(sink, files, true, mode.opt);
    EXPECT_EQ(res.*mode.batches, res.serial + res.parallel + res.pipelined) << "another mode was used";
    EXPECT_GT(res.*mode.batches, 0u);
    auto order = lane_done_files(res.frames);
    ASSERT_EQ(order.size(), files.size());
    for (uint32_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    ASSERT_EQ(res.settled.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(res.settled[i].catalog_index, i);
      ASSERT_EQ(res.settled[i].kind, SettledFile::Kind::Saved);
      ASSERT_EQ(slurp(dir / files[i].rel), files[i].content) << files[i].rel;
    }
    expect_counted_saved(res, files);
  }
}

// A starter that cannot make the threads of these names, as when the process is out of them;
// the others start as usual. `refused` counts the refusals.
ThreadStarter refusing(std::set<std::string> names, std::shared_ptr<std::atomic<int>> refused) {
  return [names = std::move(names), refused](const char* name, std::function<void()> fn) {
    if (names.contains(name)) {
      ++*refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    return start_named_thread(name, std::move(fn));
  };
}

// Without its writer, workers or flush thread the saver saves every batch itself, in the mode
// it chose, and answers every file in order.
TEST_F(SaverRun, ThreadsThatCannotStartLeaveTheWorkToTheSaver) {
  const std::vector<std::pair<const char*, SaverOptions>> modes = {
      {"pipelined", SaverOptions{0}},
      {"parallel", SaverOptions{1'000'000}},
      {"pipelined, flushed together", flushed_together(SaverOptions{0})},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  std::vector<Planned> files;
  for (size_t i = 0; i < 600; ++i)
    files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", content_of(i, 100 + i % 300)});
  for (auto [name, opt] : modes) {
    SCOPED_TRACE(name);
    auto refused = std::make_shared<std::atomic<int>>(0);
    opt.start_thread = refusing({"vorna-fill", "vorna-save", "vorna-flush"}, refused);
    const fs::path dir = root() / name;
    auto res = run_saver(std::make_shared<FolderSink>(dir), files, true, opt);
    EXPECT_GT(*refused, 0);
    EXPECT_GT(opt.fixed_cost_ns == 0 ? res.pipelined : res.parallel, 0u) << "the chosen mode still ran";
    auto order = lane_done_files(res.frames);
    ASSERT_EQ(order.size(), files.size());
    for (uint32_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    ASSERT_EQ(res.settled.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(res.settled[i].kind, SettledFile::Kind::Saved) << i;
      ASSERT_EQ(slurp(dir / files[i].rel), files[i].content) << files[i].rel;
    }
  }
}

// A saver whose own thread cannot start refuses requests and ends its outcomes at once.
TEST_F(SaverRun, SaverWithoutAThreadEndsAtOnce) {
  auto refused = std::make_shared<std::atomic<int>>(0);
  SaverOptions opt;
  opt.start_thread = refusing({"vorna-saver"}, refused);
  bool ended = false;
  FileSaver saver(std::make_shared<FolderSink>(root()), [](ControlCommand) {}, std::make_shared<std::atomic<bool>>(false),
                  opt);
  saver.set_outcome_sink([&](std::vector<SettledFile>* files) { ended = ended || files == nullptr; });
  saver.start();
  EXPECT_EQ(*refused, 1);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(saver.requests().push(request_for({"a.txt", "a"}, 0, false)));
  EXPECT_FALSE(saver.outcomes().pop());
}

// A flush sent as soon as outcomes are seen (as the lane's drain does once every file it handed
// over is settled) is written behind those files' answers, in every mode and for both kinds of
// answer. The writer state is applied on the sending thread, so what a flush covers shows.
TEST_F(SaverRun, FlushSentOnSeeingOutcomesFollowsTheirAnswers) {
  const std::vector<std::pair<const char*, SaverOptions>> modes = {
      {"serial", SaverOptions{0, false}},
      {"pipelined", SaverOptions{0}},
      {"parallel", SaverOptions{1'000'000}},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  std::vector<Planned> files;
  for (size_t i = 0; i < 40; ++i) files.push_back({"d/f" + std::to_string(i) + ".txt", content_of(i, 100 + i)});
  for (bool lane_done : {true, false}) {
    for (const auto& [name, opt] : modes) {
      SCOPED_TRACE(std::string(name) + (lane_done ? ", LaneDone" : ", Done"));
      std::mutex mu;
      ControlWriterState st;
      std::vector<uint8_t> out;
      auto apply = [&](ControlCommand c) {
        std::lock_guard lk(mu);
        st.handle(std::move(c));
        st.write_lane_done();
        auto b = st.take_output();
        out.insert(out.end(), b.begin(), b.end());
        for (auto& w : st.take_waiters()) w();
      };
      // For each flush: the files settled when it was sent, and the files answered when it ran.
      std::vector<std::pair<size_t, size_t>> flushes;
      size_t settled = 0;
      auto answered = [&] {
        size_t n = 0;
        for (const auto& f : decode_trace(out)) {
          if (f.type == 18) n += core::parse_lane_done(f.json)->files.size();
          else if (f.type == 4) ++n;
        }
        return n;
      };
      const fs::path dir = root() / name / (lane_done ? "lane" : "done");
      FileSaver saver(std::make_shared<FolderSink>(dir), apply, std::make_shared<std::atomic<bool>>(false), opt);
      saver.set_outcome_sink([&](std::vector<SettledFile>* group) {
        if (!group) return;
        settled += group->size();
        ControlCommand c;
        c.kind = ControlCommand::Kind::Flush;
        c.done = [&, before = settled] { flushes.emplace_back(before, answered()); };  // runs under mu
        saver.send_control(std::move(c));
      });
      for (size_t i = 0; i < files.size(); ++i) saver.requests().push(request_for(files[i], i, lane_done));
      saver.requests().close();
      saver.start();
      saver.join();
      std::lock_guard lk(mu);
      EXPECT_EQ(settled, files.size());
      ASSERT_FALSE(flushes.empty());
      for (const auto& [before, covered] : flushes) EXPECT_GE(covered, before) << "a flush passed an answer";
      EXPECT_EQ(answered(), files.size());
    }
  }
}

// The serial mode (a sink that allows no parallel saves is stood in for by a batch of one file
// at a time), Done answers, a Skip for a path that cannot be saved, and a ProtoError that stops
// the rest, all in file order whatever the mode.
TEST_F(SaverRun, AnswersInFileOrderWithSkipsAndStop) {
  spit(root() / "blocker", "a file where a folder should be");
  std::vector<Planned> files;
  for (size_t i = 0; i < 300; ++i) files.push_back({"f" + std::to_string(i) + ".bin", content_of(i, 100)});
  files[5] = {"blocker/x.txt", "cannot be saved", Planned::Bad::Path};
  files[250].bad = Planned::Bad::Hash;
  const std::vector<std::pair<const char*, SaverOptions>> modes = {{"serial", SaverOptions{0, false}},
                                                                   {"pipelined", SaverOptions{0}},
                                                                   {"parallel", SaverOptions{1'000'000}},
      {"pipelined, flushed together", flushed_together(SaverOptions{0})},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  for (auto& [name, opt] : modes) {
    SCOPED_TRACE(name);
    for (auto& f : files)
      if (f.bad != Planned::Bad::Path) fs::remove(root() / f.rel);
    auto sink = std::make_shared<FolderSink>(root());
    auto res = run_saver(sink, files, false, opt, core::kCodecZstd);
    ASSERT_EQ(res.frames.size(), 251u);
    for (size_t i = 0; i < 251; ++i) {
      const auto& f = res.frames[i];
      if (i == 5) {
        EXPECT_EQ(f.type, 13);
        auto s = core::parse_skip(f.json);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->index, 5);
        EXPECT_EQ(s->code, "io_error");
        EXPECT_EQ(s->message, "the receiver cannot save a file at this path");
      } else if (i == 250) {
        EXPECT_EQ(f.type, 5);
        EXPECT_EQ(f.json, "{\"code\":\"hash_mismatch\",\"message\":\"chunk 0 hash mismatch\"}");
      } else {
        ASSERT_EQ(f.type, 4) << i;
        auto d = core::parse_done(f.json);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->root_hash, manifest_of(files[i].rel, files[i].content).root_hash) << i;
      }
    }
    ASSERT_EQ(res.settled.size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
      EXPECT_EQ(res.settled[i].catalog_index, i);
      if (i < 250 && i != 5) EXPECT_EQ(slurp(root() / files[i].rel), files[i].content);
      if (i > 250) {
        EXPECT_EQ(res.settled[i].kind, SettledFile::Kind::Failed);
        EXPECT_EQ(res.settled[i].text, std::optional<std::string>("the transfer was stopped"));
      }
    }
    EXPECT_EQ(res.settled[250].text, std::optional<std::string>("hash_mismatch: chunk 0 hash mismatch"));
    EXPECT_FALSE(res.settled[5].text.has_value());
    EXPECT_FALSE(fs::exists(root() / files[250].rel));
    for (auto& e : fs::recursive_directory_iterator(root()))
      EXPECT_FALSE(e.path().string().ends_with(".vorna")) << e.path();
    expect_counted_saved(res, files);
  }
}

// A file that stops the run in a parallel batch between others leaves every answer in file
// order, a skip in a later batch answered as stopped, later batches unsaved, nothing half written.
TEST_F(SaverRun, StopInAParallelBatchBetweenOthers) {
  std::vector<Planned> files;
  for (size_t i = 0; i < 2000; ++i)
    files.push_back({"p" + std::to_string(i / 300) + "/f" + std::to_string(i), content_of(i, 120)});
  files[300] = {"blocker/a.txt", "cannot be saved", Planned::Bad::Path};
  files[1100] = {"blocker/b.txt", "cannot be saved", Planned::Bad::Path};
  files[700].bad = Planned::Bad::Hash;
  for (auto& [name, opt] : std::vector<std::pair<const char*, SaverOptions>>{
           {"flushed one by one", SaverOptions{1'000'000}},
           {"flushed together", flushed_together(SaverOptions{1'000'000})}}) {
    SCOPED_TRACE(name);
    const bool together = opt.batch_flush.value_or(false);
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    spit(dir / "blocker", "a file where a folder should be");
    auto sink = std::make_shared<FolderSink>(dir);
    auto res = run_saver(sink, files, false, opt);
    // Batches of 512 while 1,024 wait: the stop lies in the second.
    EXPECT_GE(res.parallel, 2u);
    ASSERT_EQ(res.frames.size(), 701u);
    for (size_t i = 0; i < 701; ++i) {
      const auto& f = res.frames[i];
      if (i == 300) {
        ASSERT_EQ(f.type, 13) << f.json;
        EXPECT_EQ(core::parse_skip(f.json)->index, 300);
      } else if (i == 700) {
        EXPECT_EQ(f.type, 5) << f.json;
      } else {
        ASSERT_EQ(f.type, 4) << i << " " << f.json;
        EXPECT_EQ(core::parse_done(f.json)->root_hash, manifest_of(files[i].rel, files[i].content).root_hash) << i;
      }
    }
    ASSERT_EQ(res.settled.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(res.settled[i].catalog_index, i);
      if (i < 700 && i != 300) EXPECT_EQ(slurp(dir / files[i].rel), files[i].content) << i;
      if (i > 700) EXPECT_EQ(res.settled[i].text, std::optional<std::string>("the transfer was stopped")) << i;
      // Batches after the stop are not saved at all. Flushed together, a file is published
      // only after the files before it were checked, so nothing after the stop is there.
      if (i >= 1536 || (together && i > 700)) EXPECT_FALSE(fs::exists(dir / files[i].rel)) << i;
    }
    EXPECT_FALSE(fs::exists(dir / files[700].rel));
    for (auto& e : fs::recursive_directory_iterator(dir))
      EXPECT_FALSE(e.path().string().ends_with(".vorna")) << e.path();
  }
}

TEST_F(SaverRun, SerialBatchesAndTheGeneralRoad) {
  // Batches of one are always serial; names that are not plain take the general road.
  std::vector<Planned> files;
  for (size_t i = 0; i < 40; ++i) files.push_back({"q/what" + std::to_string(i) + "?.txt", content_of(i, 300)});
  auto sink = std::make_shared<FolderSink>(root());
  std::mutex mu;
  std::vector<uint8_t> trace;
  std::vector<SettledFile> settled;
  uint64_t serial = 0;
  {
    ControlWriter writer([&](std::span<const uint8_t> b) -> Result<void> {
      std::lock_guard lk(mu);
      trace.insert(trace.end(), b.begin(), b.end());
      return {};
    });
    FileSaver saver(sink, [&](ControlCommand c) { writer.send(std::move(c)); }, std::make_shared<std::atomic<bool>>(false));
    saver.start();
    for (size_t i = 0; i < files.size(); ++i) {
      saver.requests().push(request_for(files[i], i, true));
      auto s = saver.outcomes().pop();  // one at a time: every batch holds one file
      ASSERT_TRUE(s);
      settled.push_back(*s);
    }
    saver.requests().close();
    saver.join();
    writer.flush();
    serial = saver.counts().serial;
    EXPECT_EQ(saver.counts().pipelined + saver.counts().parallel, 0u);
  }
  EXPECT_EQ(serial, files.size());
  auto order = lane_done_files(decode_trace(trace));
  ASSERT_EQ(order.size(), files.size());
  for (uint32_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(slurp(root() / files[i].rel), files[i].content);
}

TEST_F(SaverRun, ClashingNamesAreSavedSerially) {
  struct Case {
    const char* what;
    const char* rel;  // file 10's path, beside c/n3.txt
  };
  for (const Case& c : {Case{"letter case", "c/N3.TXT"},
                        Case{"decomposed accent", "c/n3\u00e9.txt"}, Case{"short alias", "c/NAME~1.TXT"}}) {
    SCOPED_TRACE(c.what);
    std::vector<Planned> files;
    for (size_t i = 0; i < 20; ++i) files.push_back({"c/n" + std::to_string(i) + ".txt", content_of(i, 50)});
    files[10].rel = c.rel;
    // The precomposed form beside the decomposed one.
    if (std::string_view(c.what) == "decomposed accent") files[11].rel = "c/n3e\u0301.txt";
    for (auto opt : {SaverOptions{0}, SaverOptions{1'000'000}}) {
      fs::remove_all(root() / "c");
      auto sink = std::make_shared<FolderSink>(root());
      auto res = run_saver(sink, files, true, opt);
      EXPECT_EQ(res.pipelined + res.parallel, 0u);
      EXPECT_GT(res.serial, 0u);
      EXPECT_EQ(res.settled.size(), files.size());
    }
  }
}

// How many files a batch takes: 32 while saving is cheap (at the parallel threshold exactly),
// above it half of what waits (at least 32, at most kMaxParallelBatch), so the batches of a
// queue that waits whole shrink by halves. Any batch of two files or more is saved in parallel
// then, the last small one too. Read off the batches counted in each mode.
TEST_F(SaverRun, BatchSizeFollowsTheCostAverageAndWhatWaits) {
  struct Case {
    uint64_t cost;
    size_t files;
    uint64_t serial, pipelined, parallel;
  };
  const uint64_t at = FileSaver::kParallelCostNs;
  for (const Case& c : {
           Case{at, 100, 1, 3, 0},          // 32, 32, 32 pipelined; 4 serial
           Case{at + 1, 100, 0, 0, 3},      // 50, 32, 18
           Case{at + 1, 40, 0, 0, 2},       // 39 waiting behind the first: 20, raised to 32; then 8
           Case{at + 1, 600, 0, 0, 6},      // 300, 150, 75, 37, 32, 6 parallel
       }) {
    SCOPED_TRACE(std::to_string(c.cost) + " ns, " + std::to_string(c.files) + " files");
    std::vector<Planned> files;
    for (size_t i = 0; i < c.files; ++i) files.push_back({"b/f" + std::to_string(i), content_of(i, 20)});
    fs::remove_all(root() / "b");
    SaverOptions opt;
    opt.fixed_cost_ns = c.cost;
    auto res = run_saver(std::make_shared<FolderSink>(root()), files, true, opt);
    EXPECT_EQ(res.serial, c.serial);
    EXPECT_EQ(res.pipelined, c.pipelined);
    EXPECT_EQ(res.parallel, c.parallel);
    EXPECT_EQ(lane_done_files(res.frames).size(), files.size());
  }
}

TEST_F(SaverRun, CancelDropsWhatIsNotSaved) {
  const std::vector<std::pair<const char*, SaverOptions>> modes = {
      {"serial", SaverOptions{0, false}}, {"pipelined", SaverOptions{0}}, {"parallel", SaverOptions{1'000'000}},
      {"pipelined, flushed together", flushed_together(SaverOptions{0})},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  for (auto& [name, opt] : modes) {
    SCOPED_TRACE(name);
    const fs::path dir = root() / name;
    std::vector<Planned> files;
    for (size_t i = 0; i < 2000; ++i) files.push_back({"x/f" + std::to_string(i), content_of(i, 200)});
    auto sink = std::make_shared<FolderSink>(dir);
    std::mutex mu;
    std::vector<uint8_t> trace;
    std::vector<SettledFile> settled;
    {
      ControlWriter writer([&](std::span<const uint8_t> b) -> Result<void> {
        std::lock_guard lk(mu);
        trace.insert(trace.end(), b.begin(), b.end());
        return {};
      });
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      FileSaver saver(sink, [&](ControlCommand c) { writer.send(std::move(c)); }, cancel, opt);
      for (size_t i = 0; i < 1000; ++i) saver.requests().push(request_for(files[i], i, true));
      saver.start();
      auto first = saver.outcomes().pop();
      ASSERT_TRUE(first);
      settled.push_back(*first);
      *cancel = true;
      for (size_t i = 1000; i < 2000; ++i) saver.requests().push(request_for(files[i], i, true));
      saver.requests().close();
      while (auto s = saver.outcomes().pop()) settled.push_back(*s);
      saver.join();
      writer.flush();
    }
    // What was saved is answered in file order; a file nobody had started is dropped, even
    // when files after it were saved meanwhile.
    auto answered = lane_done_files(decode_trace(trace));
    ASSERT_EQ(answered.size(), settled.size());
    ASSERT_LT(answered.size(), 1001u);
    EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
    EXPECT_EQ(std::adjacent_find(answered.begin(), answered.end()), answered.end());
    for (size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(answered[i], settled[i].catalog_index);
    for (uint32_t i : answered) EXPECT_TRUE(fs::exists(dir / ("x/f" + std::to_string(i)))) << i;
    size_t on_disk = 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      EXPECT_FALSE(e.path().string().ends_with(".vorna")) << e.path();
      ++on_disk;
    }
    EXPECT_EQ(on_disk, answered.size());
  }
}

// A folder of the run swapped for a link between two batches: the later files are refused, and
// nothing reaches the link's target or the folder that was moved aside. Only the walk at each
// batch can tell; the folders are not let go for being idle here.
TEST_F(SaverRun, FolderSwappedForALinkBetweenBatchesIsRefused) {
  struct Swap {
    const char* name;
    bool move_aside;  // else the folder is deleted
  };
  const std::vector<Swap> swaps = {{"deleted", false}, {"moved aside", true}};
  const std::vector<std::pair<const char*, SaverOptions>> modes = {
      {"serial", SaverOptions{0, false}}, {"pipelined", SaverOptions{0}}, {"parallel", SaverOptions{1'000'000}},
      {"pipelined, flushed together", flushed_together(SaverOptions{0})},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  for (const auto& swap : swaps)
    for (auto [mode, opt] : modes) {
      SCOPED_TRACE(std::string(swap.name) + ", " + mode);
      opt.idle_release = std::chrono::hours(1);
      fs::remove_all(root());
      fs::remove_all(area_.path() / "aside");
      const fs::path link_target = outside() / "folder";
      std::vector<Planned> files;
      for (size_t i = 0; i < 20; ++i) files.push_back({"d/f" + std::to_string(i) + ".txt", content_of(i, 100)});
      auto sink = std::make_shared<FolderSink>(root());
      std::mutex mu;
      std::vector<uint8_t> trace;
      std::vector<SettledFile> settled;
      {
        ControlWriter writer([&](std::span<const uint8_t> b) -> Result<void> {
          std::lock_guard lk(mu);
          trace.insert(trace.end(), b.begin(), b.end());
          return {};
        });
        FileSaver saver(sink, [&](ControlCommand c) { writer.send(std::move(c)); },
                        std::make_shared<std::atomic<bool>>(false), opt);
        for (size_t i = 0; i < 10; ++i) saver.requests().push(request_for(files[i], i, false));
        saver.start();
        for (size_t i = 0; i < 10; ++i) {
          auto o = saver.outcomes().pop();
          ASSERT_TRUE(o);
          settled.push_back(*o);
        }
        if (swap.move_aside) fs::rename(root() / "d", area_.path() / "aside");
        else fs::remove_all(root() / "d");
        fs::create_directory_symlink(link_target, root() / "d");
        for (size_t i = 10; i < 20; ++i) saver.requests().push(request_for(files[i], i, false));
        saver.requests().close();
        while (auto o = saver.outcomes().pop()) settled.push_back(*o);
        saver.join();
        writer.flush();
      }
      auto frames = decode_trace(trace);
      ASSERT_EQ(frames.size(), 20u);
      for (size_t i = 0; i < 10; ++i) EXPECT_EQ(frames[i].type, 4) << i;
      for (size_t i = 10; i < 20; ++i) {
        ASSERT_EQ(frames[i].type, 13) << i << " " << frames[i].json;
        auto sk = core::parse_skip(frames[i].json);
        ASSERT_TRUE(sk);
        EXPECT_EQ(sk->message, "the receiver cannot save a file at this path");
      }
      ASSERT_EQ(settled.size(), 20u);
      EXPECT_TRUE(fs::is_empty(link_target));
      std::map<std::string, std::string> want;
      if (swap.move_aside) {
        for (size_t i = 0; i < 10; ++i) want["f" + std::to_string(i) + ".txt"] = files[i].content;
        EXPECT_EQ(tree_of(area_.path() / "aside"), want);
        fs::remove_all(area_.path() / "aside");
      }
    }
}

// A full disk: the file that meets it stops the run, the later ones are "stopped", also when
// several workers meet it at once in the middle of a parallel batch.
TEST_F(SaverRun, FullDiskStopsTheRun) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root for a private mount namespace";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::vector<std::pair<const char*, SaverOptions>> modes = {{"pipelined", SaverOptions{0}},
                                                                   {"parallel", SaverOptions{1'000'000}},
      {"pipelined, flushed together", flushed_together(SaverOptions{0})},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  for (auto& [name, opt] : modes) {
    SCOPED_TRACE(name);
    const fs::path small = root() / (std::string("small-") + name);
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,nr_inodes=10000"), 0);
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};

    std::vector<Planned> files;
    for (size_t i = 0; i < 200; ++i) files.push_back({"f" + std::to_string(i), content_of(i, 4096)});
    // The first file takes no space, so it is saved even when workers ahead of it fill the
    // disk first.
    files[0].content.clear();
    auto sink = std::make_shared<FolderSink>(small);
    auto res = run_saver(sink, files, true, opt);
    // The stop falls inside the first batch; only the files after it are in later batches.
    EXPECT_GT(opt.fixed_cost_ns == 0 ? res.pipelined : res.parallel, 0u);
    ASSERT_EQ(res.settled.size(), files.size());
    size_t saved = 0;
    while (saved < files.size() && res.settled[saved].kind == SettledFile::Kind::Saved) ++saved;
    ASSERT_GT(saved, 0u);
    ASSERT_LT(saved, files.size());
    EXPECT_EQ(res.settled[saved].text, std::optional<std::string>("io_error: write chunk 0: No space left on device"));
    for (size_t i = saved + 1; i < files.size(); ++i)
      EXPECT_EQ(res.settled[i].text, std::optional<std::string>("the transfer was stopped")) << i;
    // The wire: the saved files' roots, then the ProtoError, nothing after it.
    ASSERT_GE(res.frames.size(), 2u);
    EXPECT_EQ(res.frames.back().type, 5);
    EXPECT_EQ(res.frames.back().json,
              "{\"code\":\"io_error\",\"message\":\"write chunk 0: No space left on device\"}");
    std::vector<WireFrame> roots(res.frames.begin(), res.frames.end() - 1);
    EXPECT_EQ(lane_done_files(roots).size(), saved);
    for (size_t i = 0; i < saved; ++i) EXPECT_EQ(slurp(small / files[i].rel), files[i].content);
    // Whatever else a worker published before the stop is whole; nothing half-written is left.
    for (auto& e : fs::directory_iterator(small)) {
      EXPECT_FALSE(e.path().string().ends_with(".vorna")) << e.path();
      const size_t i = std::stoul(e.path().filename().string().substr(1));
      ASSERT_LT(i, files.size()) << e.path();
      EXPECT_EQ(slurp(e.path()), files[i].content) << e.path();
    }
  }
}

// Links planted in the destination among the files of one batch, in every mode: a link at a
// final name stays and the file takes another name, a link at a partial name refuses that file,
// a link in place of a folder refuses the files below it; none is followed.
TEST_F(SaverRun, PlantedLinksMidBatchAreNeverFollowed) {
  const std::vector<std::pair<const char*, SaverOptions>> modes = {
      {"serial", SaverOptions{0, false}}, {"pipelined", SaverOptions{0}}, {"parallel", SaverOptions{1'000'000}},
      {"pipelined, flushed together", flushed_together(SaverOptions{0})},
      {"parallel, flushed together", flushed_together(SaverOptions{1'000'000})}};
  for (auto& [name, opt] : modes) {
    SCOPED_TRACE(name);
    const fs::path dir = root() / name;
    const fs::path target = outside() / "target.txt";
    fs::create_directories(dir / "d");
    fs::create_symlink(target, dir / "d" / "f20.txt");
    fs::create_symlink(target, dir / "d" / "f30.txt.vorna");
    fs::create_directory_symlink(outside() / "folder", dir / "e");
    std::vector<Planned> files;
    for (size_t i = 0; i < 60; ++i) {
      // Every sixth file lies below the linked folder, spread through the batch.
      if (i % 6 == 5) files.push_back({"e/g" + std::to_string(i) + ".txt", content_of(i, 500)});
      else files.push_back({"d/f" + std::to_string(i) + ".txt", content_of(i, 500)});
    }
    auto sink = std::make_shared<FolderSink>(dir);
    auto res = run_saver(sink, files, false, opt);
    const std::string mode = name;
    EXPECT_GT(mode == "serial" ? res.serial : mode.starts_with("pipelined") ? res.pipelined : res.parallel, 0u);
    ASSERT_EQ(res.frames.size(), files.size());
    ASSERT_EQ(res.settled.size(), files.size());
    std::map<std::string, std::string> want = {{"d", "d"},
                                               {"e", "l:" + (outside() / "folder").string()},
                                               {"d/f20.txt", "l:" + target.string()},
                                               {"d/f30.txt.vorna", "l:" + target.string()}};
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = res.frames[i];
      EXPECT_EQ(res.settled[i].catalog_index, i);
      if (i % 6 == 5) {
        ASSERT_EQ(f.type, 13) << i << " " << f.json;
        auto sk = core::parse_skip(f.json);
        ASSERT_TRUE(sk);
        EXPECT_EQ(sk->message, "the receiver cannot save a file at this path") << i;
        continue;
      }
      // A link at the name or at its partial name: the file takes another name.
      ASSERT_EQ(f.type, 4) << i << " " << f.json;
      const std::string saved_as = i == 20 ? "d/f20 (1).txt" : i == 30 ? "d/f30 (1).txt" : files[i].rel;
      EXPECT_EQ(res.settled[i].text, std::optional<std::string>((dir / saved_as).string())) << i;
      want[saved_as] = files[i].content;
    }
    std::map<std::string, std::string> got;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = e.path().lexically_relative(dir).string();
      if (e.is_symlink()) got[rel] = "l:" + fs::read_symlink(e.path()).string();
      else if (e.is_directory()) got[rel] = "d";
      else got[rel] = slurp(e.path());
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vorna::recv::test
