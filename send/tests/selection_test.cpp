#include "vorna/send/selection.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/catalog/watcher.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::send {
namespace {

using namespace std::chrono_literals;
using wire::ControlFrame;
using wire::FrameType;

#define CO_CHECK(cond)                   \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }

rt::Task<Result<void>> write(transport::BiStream& ctl, FrameType t, std::string_view json) {
  return wire::write_frame(*ctl.send, t, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}
rt::Task<Result<ControlFrame>> read(transport::BiStream& ctl) { return wire::read_frame(*ctl.recv); }

// Stands in for the per-file send on the control stream only: Hello, then the receiver's
// verdict. The scripted receiver answers Done, Skip or ProtoError.
rt::Task<FileOutcome> hello_and_verdict(ControlChannel& ch, uint64_t, const catalog::ServedFile& f, const Negotiated&) {
  core::Hello h;
  h.transfer_id = std::string(32, '0');
  h.manifest = f.manifest;
  const std::string json = core::hello_to_json(h);
  FileOutcome out;
  if (!(co_await wire::write_frame(ch.send(), FrameType::Hello,
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size())))) {
    out.failure = "send hello";
    co_return out;
  }
  auto fr = co_await ch.next_frame();
  if (!fr) {
    out.failure = "control closed: " + fr.error().text;
    co_return out;
  }
  auto text = core::as_text(fr->payload);
  if (fr->type == FrameType::Done) {
    out.kind = FileOutcome::Kind::Delivered;
  } else if (fr->type == FrameType::Skip) {
    auto s = core::parse_skip(text);
    out.kind = FileOutcome::Kind::Refused;
    out.code = s ? s->code : "";
    out.message = s ? s->message : "";
    out.chunks = f.manifest.chunk_count;
    out.bytes = f.manifest.size;
  } else {
    auto e = core::parse_proto_error(text);
    out.failure = e && e->code == "paused" ? std::string(kPausedMarker) : core::proto_error_from_slice(text);
  }
  co_return out;
}

struct Fixture {
  rt::Runtime rt{2, 2};
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::MemoryConn> dialler, listener;
  catalog::CatalogHandle catalog = catalog::catalog_new();
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  SendSessionOptions options;
  SelectionConfig config;

  Fixture() {
    std::tie(dialler, listener) = testsupport::memory_conn_pair();
    options.confirm_sas = [] { return confirmed(); };
    options.watcher_timings.decide_wait = 20s;  // the Select decides
    options.watcher_timings.debounce = 1ms;
    config.catalog = catalog;
    config.progress = progress;
    config.serve_wait = 50ms;
    config.send_file = hello_and_verdict;
  }
  void add_hashed(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto name = "f" + std::to_string(catalog::catalog_file_manifests_at(*catalog).size());
      auto p = testsupport::write_bytes(dir / name, testsupport::pattern_bytes(100 + i, i));
      auto idx = catalog::catalog_add_pending(*catalog, p, "", 100 + i);
      EXPECT_TRUE(catalog::hash_catalog_file(catalog, idx, p).has_value());
    }
  }
  void add_pending() { catalog::catalog_add_pending(*catalog, dir / "never-hashed", "", 10); }

  template <class Script>
  Result<void> run(Script script) {
    options.on_select = make_selection_handler(config);
    return rt.block_on([](Fixture& s, Script& script) -> rt::Task<Result<void>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto session = rt::spawn(ex, run_send_session(s.dialler, s.catalog, s.progress, s.options));
      auto ctl = co_await s.listener->accept_bi();
      if (ctl) {
        auto first = co_await read(*ctl);  // page 0
        if (first) co_await script(*ctl);
        (void)co_await ctl->send->finish();
      }
      auto r = co_await session.join();
      if (!r) co_return fail(std::move(r.error()));
      co_return std::move(*r);
    }(*this, script));
  }
};

// Reads Hellos, answering each with `answer`, until a frame that is no Hello; gives the
// names announced and that last frame.
rt::Task<std::pair<std::vector<std::string>, Result<ControlFrame>>> hellos(
    transport::BiStream& ctl, const std::function<std::string(size_t)>& answer) {
  std::vector<std::string> names;
  for (;;) {
    auto f = co_await read(ctl);
    if (!f || f->type != FrameType::Hello) co_return std::make_pair(names, std::move(f));
    names.push_back(core::parse_hello(core::as_text(f->payload))->manifest.name);
    auto a = answer(names.size() - 1);
    auto type = a.rfind("{\"index\"", 0) == 0 ? FrameType::Skip
                : a.find("\"code\"") != std::string::npos ? FrameType::ProtoError
                                                           : FrameType::Done;
    (void)co_await write(ctl, type, a);
  }
}

std::string done_json() {
  core::Done d;
  d.ok = true;
  return core::done_to_json(d);
}

// A frame the sender wrote as a line of a test's log: "Hello f1", "Skip 2 not_ready",
// "SelectEnd 3", "LaneFiles 0 1", other types by number; a Skip's message goes to `message`.
std::string log_line(const ControlFrame& f, std::string* message = nullptr) {
  auto text = core::as_text(f.payload);
  switch (f.type) {
    case FrameType::Hello: {
      auto h = core::parse_hello(text);
      return h ? "Hello " + h->manifest.name : "bad Hello";
    }
    case FrameType::Skip: {
      auto sk = core::parse_skip(text);
      if (!sk) return "bad Skip";
      if (message) *message = sk->message;
      return "Skip " + std::to_string(sk->index) + " " + sk->code;
    }
    case FrameType::SelectEnd: {
      auto e = core::parse_select_end(text);
      return e ? "SelectEnd " + std::to_string(e->req) : "bad SelectEnd";
    }
    case FrameType::LaneFiles: {
      auto lf = core::parse_lane_files(text);
      if (!lf) return "bad LaneFiles";
      std::string line = "LaneFiles";
      for (auto k : lf->files) line += " " + std::to_string(k);
      return line;
    }
    default: return "unexpected " + std::to_string(static_cast<int>(f.type));
  }
}

TEST(Selection, OrderDuplicatesAndEnd) {
  Fixture s;
  s.add_hashed(5);
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    const std::string sel = "{\"indices\":[3,1,3],\"req\":7}";
    CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
    std::function<std::string(size_t)> answer = [](size_t) { return done_json(); };
    auto [names, last] = co_await hellos(ctl, answer);
    EXPECT_EQ(names, (std::vector<std::string>{"f1", "f3"}));
    CO_CHECK(last.has_value());
    EXPECT_EQ(last->type, FrameType::SelectEnd);
    EXPECT_EQ(core::parse_select_end(core::as_text(last->payload))->req, 7u);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  EXPECT_EQ(s.progress->all_delivered.load(), 0u) << "three files were never delivered";
}

// A Select naming a file outside the receiver's copy is served not at all, but answered: a
// Skip per named file when skip was agreed, and its SelectEnd when it was numbered. The next
// Select is served as usual.
TEST(Selection, OutOfRangeSelectIsRefused) {
  struct Case {
    const char* select;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"{\"indices\":[0,7],\"req\":3,\"features\":[\"skip\"]}",
       {"Skip 0 bad_frame", "Skip 7 bad_frame", "SelectEnd 3", "Hello f1", "SelectEnd 9"}},
      {"{\"indices\":[7,7],\"req\":3}", {"SelectEnd 3", "Hello f1", "SelectEnd 9"}},
      {"{\"indices\":[2,-1],\"features\":[\"skip\"]}",
       {"Skip -1 bad_frame", "Skip 2 bad_frame", "Hello f1", "SelectEnd 9"}},
      // Neither numbered nor with skip: there is nothing to answer with.
      {"{\"indices\":[5]}", {"Hello f1", "SelectEnd 9"}},
      // Beyond what an index can be: read as the nearest end of the range, outside the copy too.
      {"{\"indices\":[18446744073709551616,0],\"req\":3,\"features\":[\"skip\"]}",
       {"Skip 0 bad_frame", "Skip 9223372036854775807 bad_frame", "SelectEnd 3", "Hello f1", "SelectEnd 9"}},
      {"{\"indices\":[-99999999999999999999],\"req\":4}", {"SelectEnd 4", "Hello f1", "SelectEnd 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    Fixture s;
    s.add_hashed(5);
    std::vector<std::string> log;
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      const std::string bad = c.select;
      const std::string next = "{\"indices\":[1],\"req\":9}";
      CO_CHECK((co_await write(ctl, FrameType::Select, bad)).has_value());
      CO_CHECK((co_await write(ctl, FrameType::Select, next)).has_value());
      for (int i = 0; i < 8; ++i) {
        auto f = co_await rt::with_timeout(60s, read(ctl), "no answer to the Select");
        CO_CHECK(f.has_value());
        std::string message;
        log.push_back(log_line(*f, &message));
        if (f->type == FrameType::Skip) EXPECT_EQ(message, "the request names a file that is not offered");
        if (f->type == FrameType::Hello) CO_CHECK((co_await write(ctl, FrameType::Done, done_json())).has_value());
        if (log.back() == "SelectEnd 9") break;
      }
    });
    EXPECT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(log, c.want);
  }
  // A refused Select starts no batch and counts nothing.
  Fixture s;
  s.add_hashed(5);
  transfer::BatchFigures after_refusal{};
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await write(ctl, FrameType::Select, "{\"indices\":[0,7],\"req\":3}")).has_value());
    auto f = co_await rt::with_timeout(60s, read(ctl), "no answer to the Select");
    CO_CHECK(f.has_value() && log_line(*f) == "SelectEnd 3");
    after_refusal = s.progress->batch_figures();
  });
  EXPECT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(after_refusal.active);
  EXPECT_EQ(after_refusal.files, 0);
  EXPECT_EQ(s.progress->bytes_total.load(), 0);
}

TEST(Selection, AllOnAnEmptyCatalogOnlyEnds) {
  Fixture s;
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    const std::string sel = "{\"all\":true,\"req\":1}";
    CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
    auto f = co_await read(ctl);
    CO_CHECK(f.has_value());
    EXPECT_EQ(f->type, FrameType::SelectEnd);
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(s.progress->all_delivered.load(), 1u);
}

// Every offered file delivered counts once; the figures follow the batch.
TEST(Selection, AllDeliveredAndBatchFigures) {
  Fixture s;
  s.add_hashed(3);
  transfer::BatchFigures during{};
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    const std::string sel = "{\"all\":true,\"req\":2}";
    CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
    std::function<std::string(size_t)> answer = [&](size_t i) {
      if (i == 1) during = s.progress->batch_figures();
      return done_json();
    };
    auto [names, last] = co_await hellos(ctl, answer);
    EXPECT_EQ(names.size(), 3u);
    CO_CHECK(last.has_value());
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(during.files, 3);
  EXPECT_EQ(during.bytes, 100 + 101 + 102);
  EXPECT_EQ(during.done_files, 1);
  EXPECT_EQ(s.progress->all_delivered.load(), 1u);
}

// A first Select that names no files (features only) starts no batch; its "catd" lets the
// watcher send deltas.
TEST(Selection, FeatureOnlySelectStartsNoBatch) {
  Fixture s;
  s.add_hashed(2);
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    const std::string sel = "{\"features\":[\"catd\",\"skip\"]}";
    CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
    s.add_hashed(1);
    auto uni = co_await s.listener->accept_uni();
    CO_CHECK(uni.has_value());
    auto f = co_await wire::read_frame(**uni);
    CO_CHECK(f.has_value());
    EXPECT_EQ(f->type, FrameType::CatalogDelta);
  });
  EXPECT_TRUE(r.has_value());
  auto snap = s.progress->snapshot();
  EXPECT_EQ(snap.batch_files, 0);
  EXPECT_EQ(snap.batch_done_files, 0);
}

TEST(Selection, NotReadyFilesAndRefusals) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip agreed" : "no skip");
    Fixture s;
    s.add_hashed(1);
    s.add_pending();
    s.add_hashed(1);
    std::vector<ControlFrame> frames;
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      const std::string sel = skip ? "{\"indices\":[0,1,2],\"req\":9,\"features\":[\"skip\"]}"
                                   : "{\"indices\":[0,1,2],\"req\":9}";
      CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
      // File 0 is refused by the receiver, file 1 cannot be prepared, file 2 arrives.
      for (int i = 0; i < 8; ++i) {
        auto f = co_await read(ctl);
        CO_CHECK(f.has_value());
        frames.push_back(*f);
        if (f->type == FrameType::SelectEnd) break;
        if (f->type == FrameType::Hello) {
          bool first = core::parse_hello(core::as_text(f->payload))->manifest.name == "f0";
          const std::string refuse = "{\"index\":0,\"code\":\"io_error\",\"message\":\"disk full\"}";
          const std::string done = done_json();
          CO_CHECK((co_await write(ctl, first ? FrameType::Skip : FrameType::Done, first ? refuse : done)).has_value());
        }
      }
    });
    ASSERT_TRUE(r.has_value()) << r.error().text;
    std::vector<FrameType> types;
    for (auto& f : frames) types.push_back(f.type);
    if (skip) {
      ASSERT_EQ(types, (std::vector<FrameType>{FrameType::Hello, FrameType::Skip, FrameType::Hello, FrameType::SelectEnd}));
      auto sk = core::parse_skip(core::as_text(frames[1].payload));
      EXPECT_EQ(sk->index, 1);
      EXPECT_EQ(sk->code, "not_ready");
      EXPECT_EQ(sk->message, catalog::kStillPreparing);
    } else {
      EXPECT_EQ(types, (std::vector<FrameType>{FrameType::Hello, FrameType::Hello, FrameType::SelectEnd}));
    }
    auto [notices, dropped] = s.progress->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].name, "f0");
    EXPECT_EQ(notices[0].text, "the receiver could not take the file: disk full");
    EXPECT_FALSE(s.progress->batch_figures().active) << "a refusal stops batch counting";
  }
}

TEST(Selection, PauseStopsTheQueueOtherFailuresEndTheSession) {
  {
    Fixture s;
    s.add_hashed(3);
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      const std::string sel = "{\"all\":true,\"req\":4}";
      CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
      std::function<std::string(size_t)> answer = [](size_t i) {
        return i == 0 ? done_json() : core::proto_error_to_json(core::pause_request());
      };
      auto [names, last] = co_await hellos(ctl, answer);
      EXPECT_EQ(names.size(), 2u) << "nothing after the pause";
      CO_CHECK(last.has_value());
      EXPECT_EQ(last->type, FrameType::SelectEnd);
    });
    EXPECT_TRUE(r.has_value());
  }
  {
    Fixture s;
    s.add_hashed(2);
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      const std::string sel = "{\"all\":true}";
      CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
      std::function<std::string(size_t)> answer = [](size_t) {
        return core::proto_error_to_json(core::ProtoError{"internal", "boom"});
      };
      (void)co_await hellos(ctl, answer);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "peer error: internal boom");
  }
}

TEST(Selection, Negotiation) {
  struct Case {
    const char* what;
    uint8_t setting;
    core::FeatureList features;
    uint8_t codec;
  };
  for (const auto& c : {Case{"zstd asked, zstd offered", 1, {"zstd", "lz4"}, 1},
                        Case{"lz4 asked, lz4 offered", 2, {"zstd", "lz4"}, 2},
                        Case{"lz4 setting, only zstd offered", 2, {"zstd"}, 0},
                        Case{"zstd setting, only lz4 offered", 1, {"lz4"}, 0},
                        Case{"no compression", 0, {"zstd", "lz4"}, 0},
                        Case{"other setting means zstd", 7, {"zstd"}, 1}}) {
    core::Select sel;
    sel.features = c.features;
    EXPECT_EQ(negotiate(sel, c.setting, {}).codec, c.codec) << c.what;
  }
  struct FecCase {
    const char* value;
    bool on;
  };
  core::Select sel;
  sel.features = {"fec", "redial", "skip", "pipe", "batch"};
  for (FecCase c : {FecCase{nullptr, false}, FecCase{"", false}, FecCase{"0", false}, FecCase{"OFF", false},
                    FecCase{"False", false}, FecCase{"1", true}, FecCase{"yes", true}, FecCase{" 2 ", true}}) {
    if (c.value)
      ::setenv("VORNA_FEC", c.value, 1);
    else
      ::unsetenv("VORNA_FEC");
    EXPECT_EQ(negotiate(sel, 1, {}).fec, c.on) << (c.value ? c.value : "(unset)");
    EXPECT_FALSE(negotiate(sel, 1, ConnectionFacts{true, false, false}).fec) << "never over a relay";
    EXPECT_EQ(negotiate(sel, 1, {}).runs, !c.on) << "runs only without FEC";
  }
  ::unsetenv("VORNA_FEC");
  EXPECT_FALSE(negotiate(sel, 1, ConnectionFacts{false, true, false}).runs);
  ::setenv("VORNA_PIPELINE", " 0", 1);
  EXPECT_FALSE(negotiate(sel, 1, {}).runs);
  ::unsetenv("VORNA_PIPELINE");
}

// With runs agreed, a stretch of small hashed files is announced in one LaneFiles frame and
// written on one tagged data stream; the receiver's LaneDone delivers them all.
TEST(Selection, SmallFilesGoInPipelinedRuns) {
  Fixture s;
  s.add_hashed(3);
  s.config.conn = s.dialler;
  s.config.send_file = nullptr;
  std::vector<FrameType> types;
  std::vector<std::vector<uint8_t>> payloads;
  core::LaneFiles announced;
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    const std::string sel = "{\"indices\":[0,1,2],\"req\":4,\"features\":[\"redial\",\"skip\",\"pipe\",\"batch\"]}";
    CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
    for (int i = 0; i < 4; ++i) {
      auto f = co_await read(ctl);
      CO_CHECK(f.has_value());
      types.push_back(f->type);
      if (f->type == FrameType::SelectEnd) break;
      CO_CHECK(f->type == FrameType::LaneFiles);
      auto lf = core::parse_lane_files(core::as_text(f->payload));
      CO_CHECK(lf.has_value());
      announced = *lf;
      auto data = co_await s.listener->accept_bi();
      CO_CHECK(data.has_value());
      std::array<uint8_t, 16> tag{};
      CO_CHECK((co_await rt::read_exact(*data->recv, tag)).has_value());
      CO_CHECK(to_hex(tag) == lf->file_nonce);
      std::vector<core::Hash32> roots;
      for (size_t k = 0; k < lf->files.size(); ++k) {
        auto h = co_await wire::read_chunk_header(*data->recv, false, 1 << 20, std::nullopt);
        CO_CHECK(h.has_value());
        std::vector<uint8_t> payload(h->length);
        CO_CHECK((co_await rt::read_exact(*data->recv, payload)).has_value());
        roots.push_back(crypto::blake3(payload));
        payloads.push_back(payload);
      }
      auto d = core::make_lane_done(lf->files, roots, std::nullopt);
      auto json = core::lane_done_to_json(d);
      CO_CHECK((co_await write(ctl, FrameType::LaneDone, json)).has_value());
    }
  });
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(types, (std::vector<FrameType>{FrameType::LaneFiles, FrameType::SelectEnd}));
  EXPECT_EQ(announced.files, (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_EQ(payloads.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(payloads[i], testsupport::pattern_bytes(100 + i, i));
  EXPECT_EQ(s.progress->all_delivered.load(), 1u);
}

// A Select names files by their place in the receiver's copy of the catalog. A file taken out
// of the live catalog before the receiver was told is answered with Skip "not_ready" (per file
// and in runs alike), and the files after it, which moved down one place, are still served
// for the places the receiver knows them by, the last one included; once the change went
// out, the new file at each place is served, and a place past the end of the new list is
// followed from the list before it.
TEST(Selection, FilesChangedSinceTheReceiversCopyAreNotReady) {
  struct Case {
    bool runs, told;
    const char* indices;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, false, "0,1,2,3", {"Hello f0", "Skip 1 not_ready", "Hello f2", "Hello f3", "SelectEnd 3"}},
      {false, true, "0,1,2", {"Hello f0", "Hello f2", "Hello f3", "SelectEnd 3"}},
      // Asked before the receiver took in the delta: its last place still names f3.
      {false, true, "3", {"Hello f3", "SelectEnd 3"}},
      {true, false, "0,1,2,3", {"LaneFiles 0", "Skip 1 not_ready", "LaneFiles 2 3", "SelectEnd 3"}},
      {true, true, "0,1,2", {"LaneFiles 0 1 2", "SelectEnd 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runs ? "runs" : "per file") + (c.told ? ", told" : ", not told"));
    Fixture s;
    s.add_hashed(1);
    {
      auto p = testsupport::write_bytes(s.dir / "f1", testsupport::pattern_bytes(300, 7));
      auto idx = catalog::catalog_add_pending(*s.catalog, p, "", 300);
      ASSERT_TRUE(catalog::hash_catalog_file(s.catalog, idx, p).has_value());
    }
    s.add_hashed(2);  // f2, f3
    if (c.runs) {
      s.config.conn = s.dialler;
      s.config.send_file = nullptr;
    }
    // Not told: the watcher holds its delta back for the whole test.
    if (!c.told) s.options.watcher_timings.debounce = 1h;
    std::vector<std::string> log;
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      const std::string features = c.runs ? "\"catd\",\"redial\",\"skip\",\"pipe\",\"batch\"" : "\"catd\",\"skip\"";
      if (c.told) {
        const std::string first = "{\"features\":[" + features + "]}";
        CO_CHECK((co_await write(ctl, FrameType::Select, first)).has_value());
      }
      // f1 leaves the catalog: f2 and f3 move up one place.
      EXPECT_EQ(catalog::catalog_drop_oversized(*s.catalog, 200).size(), 1u);
      if (c.told) {
        auto uni = co_await s.listener->accept_uni();
        CO_CHECK(uni.has_value());
        auto delta = co_await wire::read_frame(**uni);
        CO_CHECK(delta.has_value() && delta->type == FrameType::CatalogDelta);
      }
      const std::string sel = std::string("{\"indices\":[") + c.indices + "],\"req\":3,\"features\":[" + features + "]}";
      CO_CHECK((co_await write(ctl, FrameType::Select, sel)).has_value());
      std::optional<transport::BiStream> data;
      for (int i = 0; i < 8; ++i) {
        auto f = co_await rt::with_timeout(20s, read(ctl), "no answer to the Select");
        CO_CHECK(f.has_value());
        std::string message;
        log.push_back(log_line(*f, &message));
        if (f->type == FrameType::SelectEnd) break;
        if (f->type == FrameType::Skip) {
          EXPECT_EQ(message, "the file is no longer offered");
        } else if (f->type == FrameType::Hello) {
          CO_CHECK((co_await write(ctl, FrameType::Done, done_json())).has_value());
        } else if (f->type == FrameType::LaneFiles) {
          auto lf = core::parse_lane_files(core::as_text(f->payload));
          CO_CHECK(lf.has_value());
          if (!data) {
            auto d = co_await s.listener->accept_bi();
            CO_CHECK(d.has_value());
            data = std::move(*d);
            std::array<uint8_t, 16> tag{};
            CO_CHECK((co_await rt::read_exact(*data->recv, tag)).has_value());
          }
          std::vector<core::Hash32> roots;
          for (size_t k = 0; k < lf->files.size(); ++k) {
            auto h = co_await wire::read_chunk_header(*data->recv, false, 1 << 20, std::nullopt);
            CO_CHECK(h.has_value());
            std::vector<uint8_t> payload(h->length);
            CO_CHECK((co_await rt::read_exact(*data->recv, payload)).has_value());
            roots.push_back(crypto::blake3(payload));
          }
          auto json = core::lane_done_to_json(core::make_lane_done(lf->files, roots, std::nullopt));
          CO_CHECK((co_await write(ctl, FrameType::LaneDone, json)).has_value());
        }
      }
    });
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(log, c.want);
  }
}

}  // namespace
}  // namespace vorna::send
