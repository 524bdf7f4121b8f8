#include "vorna/send/session.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/catalog/catalog_msg.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/speedtest.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transfer/abort_text.hpp"
#include "session_support.hpp"

namespace vorna::send {
namespace {

using namespace std::chrono_literals;
using wire::ControlFrame;
using wire::FrameType;
using test::repeated_frames;
using test::until;

#define CO_CHECK(cond)                                  \
  do {                                                  \
    if (!(cond)) {                                      \
      ADD_FAILURE() << "failed: " #cond;                \
      co_return;                                        \
    }                                                   \
  } while (0)

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }

// A sender session on one end of an in-memory connection and the scripted receiver's end.
struct Scripted {
  rt::Runtime rt{2, 2};
  std::shared_ptr<testsupport::MemoryConn> dialler, listener;
  catalog::CatalogHandle catalog = catalog::catalog_new();
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  SendSessionOptions options;

  Scripted() {
    std::tie(dialler, listener) = testsupport::memory_conn_pair();
    options.confirm_sas = [] { return confirmed(); };
    options.poll_period = 10ms;
    options.watcher_timings.decide_wait = 50ms;
    options.watcher_timings.debounce = 1ms;
  }
  void add_files(size_t n) {
    for (size_t i = 0; i < n; ++i)
      catalog::catalog_add_pending(*catalog, "/nowhere/f" + std::to_string(i), "d/f" + std::to_string(i), 1000 + i);
  }
  void add_dirs(size_t n) {
    std::vector<std::string> d;
    for (size_t i = 0; i < n; ++i) d.push_back("empty/" + std::to_string(i));
    catalog::catalog_add_empty_dirs(*catalog, d);
  }
  // The pages the session should write, given its transfer id.
  std::string expected_page(const std::string& id, size_t page) {
    auto snap = catalog::catalog_file_manifests(*catalog);
    catalog::CatalogPager pager(id, snap.manifests, snap.mtimes, catalog::catalog_empty_dirs(*catalog));
    return pager.page_json(page);
  }

  // Runs the session and `script` (given the receiver's control stream) to their ends; gives
  // the session's result.
  template <class Script>
  Result<void> run(Script script) {
    return rt.block_on([](Scripted& s, Script& script) -> rt::Task<Result<void>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto session = rt::spawn(ex, run_send_session(s.dialler, s.catalog, s.progress, s.options));
      auto ctl = co_await s.listener->accept_bi();
      if (ctl) {
        co_await script(*ctl);
        (void)co_await ctl->send->finish();
      }
      auto r = co_await session.join();
      if (!r) co_return fail(std::move(r.error()));
      co_return std::move(*r);
    }(*this, script));
  }
};

rt::Task<Result<ControlFrame>> read(transport::BiStream& ctl) { return wire::read_frame(*ctl.recv); }
// The payload must outlive the write: pass named strings or literals.
rt::Task<Result<void>> write(transport::BiStream& ctl, FrameType t, std::string_view json) {
  return wire::write_frame(*ctl.send, t, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

TEST(SendSession, CatalogPages) {
  struct Case {
    const char* what;
    size_t files, dirs, pages;
  };
  for (Case c : {Case{"empty", 0, 0, 1}, Case{"one full page", 4096, 0, 1}, Case{"one more file", 4097, 0, 2},
                 Case{"many empty folders", 0, 5000, 2}}) {
    SCOPED_TRACE(c.what);
    Scripted s;
    s.add_files(c.files);
    s.add_dirs(c.dirs);
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      auto p0 = co_await read(ctl);
      CO_CHECK(p0 && p0->type == FrameType::Catalog);
      auto cat = core::parse_catalog(core::as_text(p0->payload));
      CO_CHECK(cat.has_value());
      EXPECT_EQ(cat->transfer_id.size(), 32u);
      EXPECT_EQ(cat->files.size(), std::min<size_t>(c.files, 4096));
      EXPECT_EQ(cat->empty_dirs.size(), std::min<size_t>(c.dirs, 4096));
      EXPECT_EQ(cat->more, c.pages > 1);
      EXPECT_EQ(core::as_text(p0->payload), s.expected_page(cat->transfer_id, 0));
      for (size_t p = 1; p < c.pages; ++p) {
        const std::string more_req = core::catalog_more_to_json(core::CatalogMore{false});
        CO_CHECK((co_await write(ctl, FrameType::CatalogMore, more_req)).has_value());
        auto page = co_await read(ctl);
        CO_CHECK(page && page->type == FrameType::Catalog);
        EXPECT_EQ(core::as_text(page->payload), s.expected_page(cat->transfer_id, p));
        auto more = core::parse_catalog(core::as_text(page->payload));
        CO_CHECK(more.has_value());
        EXPECT_EQ(more->files.size(), c.files > 4096 ? c.files - 4096 : 0);
        EXPECT_EQ(more->empty_dirs.size(), c.dirs > 4096 ? c.dirs - 4096 : 0);
      }
      // One request too many is ignored: the next thing the receiver sees is the end.
      CO_CHECK((co_await write(ctl, FrameType::CatalogMore, "{}")).has_value());
      CO_CHECK((co_await ctl.send->finish()).has_value());
      auto end = co_await read(ctl);
      EXPECT_FALSE(end.has_value()) << "no further page";
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  }
}

// A session given its own mirror offers that mirror's URLs, by relative path, in place of the
// process-wide one; a session without one keeps offering the process-wide mirror's.
TEST(SendSession, OwnSeedMirrorReplacesTheProcessWideOne) {
  catalog::install_web_seed_mirror(std::make_shared<const catalog::WebSeedMirror>(
      [](std::string_view name) { return "https://other.test/" + std::string(name) + "?sig=another-recipient"; }));
  struct Case {
    const char* what;
    catalog::SessionSeedMirrorPtr mirror;
    std::vector<std::string> seeds;
  } cases[] = {
      {"own mirror", catalog::SessionSeedMirror::make({{"d/f1", "https://s3.test/b/d/f1?sig=1"}}),
       {"", "https://s3.test/b/d/f1?sig=1", ""}},
      {"none", nullptr,
       {"https://other.test/f0?sig=another-recipient", "https://other.test/f1?sig=another-recipient",
        "https://other.test/f2?sig=another-recipient"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    s.add_files(3);
    s.options.web_seed_mirror = c.mirror;
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      auto p0 = co_await read(ctl);
      CO_CHECK(p0 && p0->type == FrameType::Catalog);
      auto cat = core::parse_catalog(core::as_text(p0->payload));
      CO_CHECK(cat.has_value());
      EXPECT_EQ(cat->web_seeds, c.seeds);
      CO_CHECK((co_await ctl.send->finish()).has_value());
      (void)co_await read(ctl);
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  }
  catalog::install_web_seed_mirror(nullptr);
}

// A packed request gets the page in the compressed wrapper: type 19, the inner type, the
// plain length, one zstd frame that the zstd tool unpacks to exactly the plain page.
TEST(SendSession, PackedCatalogMore) {
  testsupport::TempDir dir;
  for (bool packed_env_off : {false, true}) {
    if (packed_env_off)
      ::setenv("VORNA_PACKED", " 0 ", 1);
    else
      ::unsetenv("VORNA_PACKED");
    Scripted s;
    s.add_files(4097 + 3000);
    std::vector<uint8_t> raw;
    std::string id;
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      auto p0 = co_await read(ctl);
      CO_CHECK(p0.has_value());
      id = core::parse_catalog(core::as_text(p0->payload))->transfer_id;
      const std::string more_req = core::catalog_more_to_json(core::CatalogMore{true});
      CO_CHECK((co_await write(ctl, FrameType::CatalogMore, more_req)).has_value());
      std::array<uint8_t, 5> hdr{};
      CO_CHECK((co_await rt::read_exact(*ctl.recv, hdr)).has_value());
      size_t len = (size_t(hdr[1]) << 24) | (size_t(hdr[2]) << 16) | (size_t(hdr[3]) << 8) | hdr[4];
      raw.assign(hdr.begin(), hdr.end());
      raw.resize(5 + len);
      CO_CHECK((co_await rt::read_exact(*ctl.recv, std::span<uint8_t>(raw).subspan(5))).has_value());
    });
    ASSERT_TRUE(r.has_value());
    auto want = s.expected_page(id, 1);
    if (packed_env_off) {
      EXPECT_EQ(raw[0], uint8_t(FrameType::Catalog));
      EXPECT_EQ(std::string(raw.begin() + 5, raw.end()), want);
      continue;
    }
    ASSERT_EQ(raw[0], uint8_t(FrameType::Packed));
    EXPECT_EQ(raw[5], uint8_t(FrameType::Catalog));
    uint32_t plain = (uint32_t(raw[6]) << 24) | (uint32_t(raw[7]) << 16) | (uint32_t(raw[8]) << 8) | raw[9];
    EXPECT_EQ(plain, want.size());
    auto zst = testsupport::write_bytes(dir / "page.zst", std::span<const uint8_t>(raw).subspan(10));
    auto out = testsupport::run_command("zstd -q -d -c '" + zst.string() + "'");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out, want);
  }
  ::unsetenv("VORNA_PACKED");
}

TEST(SendSession, IdleFrames) {
  Scripted s;
  s.add_files(5000);
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    // A pause while idle changes nothing; the session still answers.
    // (Every payload is named first: temporaries inside co_await expressions are not safe here.)
    const std::string pause = core::proto_error_to_json(core::pause_request());
    const std::string bad_ip = core::peer_info_to_json(core::PeerInfo{"not-an-address"});
    const std::string good_ip = core::peer_info_to_json(core::PeerInfo{"2001:db8::7"});
    const std::string spaced_ip = core::peer_info_to_json(core::PeerInfo{"203.0.113.9 "});
    CO_CHECK((co_await write(ctl, FrameType::ProtoError, pause)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::PeerInfo, bad_ip)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::PeerInfo, good_ip)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::PeerInfo, spaced_ip)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::SpeedTestInvite, "{}")).has_value());  // unknown here: read on
    CO_CHECK((co_await write(ctl, FrameType::CatalogMore, "not json")).has_value());
    auto page = co_await read(ctl);
    CO_CHECK(page.has_value());
    EXPECT_EQ(page->type, FrameType::Catalog) << "a malformed request is served unpacked";
    EXPECT_EQ(s.progress->peer_ip(), std::optional<std::string>("2001:db8::7"));
    // Any other refusal ends the session with the peer's cleaned text.
    const std::string busy = core::proto_error_to_json(core::ProtoError{"busy", "try\xe2\x80\xae later"});
    // The session may read it and close before the write's flush returns: the end is checked
    // by the read below and the session's result, not by the write.
    (void)co_await write(ctl, FrameType::ProtoError, busy);
    auto end = co_await read(ctl);
    EXPECT_FALSE(end.has_value());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "peer error: busy try later");
}

TEST(SendSession, SelectEndsPagingAndStartsInvitesAndPeerInfo) {
  Scripted s;
  s.add_files(4097);
  std::vector<core::Select> seen;
  s.options.on_select = [&](ControlChannel& ch, const core::Select& sel, rt::Watch<uint8_t>&) -> rt::Task<Result<void>> {
    seen.push_back(sel);
    // While a selection is served, the handler reads the control stream itself.
    auto f = co_await ch.next_frame();
    if (!f || f->type != FrameType::Skip) co_return fail("expected the test's Skip");
    co_return Result<void>{};
  };
  s.progress->batch_start(std::nullopt, 3, 300);
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    // An invite asked for before the receiver takes invites is consumed without a frame.
    s.progress->speedtest_request = 1;
    CO_CHECK(co_await until([&] { return s.progress->speedtest_request.load() == 0; }));
    core::Select sel;
    sel.indices = {4096, 0};
    sel.features = {"st-invite", "catd"};
    const std::string sel_json = core::file_request_to_json(sel);
    CO_CHECK((co_await write(ctl, FrameType::Select, sel_json)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::Skip, "{\"index\":4096}")).has_value());
    // No pages after a Select.
    CO_CHECK((co_await write(ctl, FrameType::CatalogMore, "{}")).has_value());
    CO_CHECK(co_await until([&] { return s.progress->invite_accepted.load() != 0; }));
    s.progress->speedtest_request = 1;
    auto inv = co_await read(ctl);
    CO_CHECK(inv.has_value());
    EXPECT_EQ(inv->type, FrameType::SpeedTestInvite);
    EXPECT_EQ(core::as_text(inv->payload), "{}");
    // Once this side's address is known, one PeerInfo, never a second.
    s.progress->set_public_ip("198.51.100.4");
    auto pi = co_await read(ctl);
    CO_CHECK(pi.has_value());
    EXPECT_EQ(pi->type, FrameType::PeerInfo);
    EXPECT_EQ(core::parse_peer_info(core::as_text(pi->payload))->pub_ip, "198.51.100.4");
    s.progress->set_public_ip("198.51.100.5");
    co_await rt::sleep_for(50ms);  // several poll periods; nothing more may come
    CO_CHECK((co_await ctl.send->finish()).has_value());
    auto end = co_await read(ctl);
    EXPECT_FALSE(end.has_value()) << "neither a page nor a second PeerInfo";
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].indices, (std::vector<int64_t>{4096, 0}));
  // The end of the session clears the figures and ends the batch.
  EXPECT_FALSE(s.progress->batch_figures().active);
}

// A receiver's PeerInfo is taken in where the control stream is read, the newest one winning:
// a flood of them never reaches the selection being served.
TEST(SendSession, PeerInfoFloodNeverReachesTheSelection) {
  Scripted s;
  s.add_files(1);
  std::optional<FrameType> first_seen;
  s.options.on_select = [&](ControlChannel& ch, const core::Select&, rt::Watch<uint8_t>&) -> rt::Task<Result<void>> {
    auto f = co_await ch.next_frame();
    if (f) first_seen = f->type;
    co_return Result<void>{};
  };
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    auto flood = repeated_frames(FrameType::PeerInfo, "{\"pubIp\":\"203.0.113.7\"}", 5000);
    const std::string newest = core::peer_info_to_json(core::PeerInfo{"198.51.100.9"});
    CO_CHECK((co_await write(ctl, FrameType::Select, "{\"indices\":[0]}")).has_value());
    CO_CHECK((co_await rt::write_all(*ctl.send, flood)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::PeerInfo, newest)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::Skip, "{\"index\":0}")).has_value());
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  EXPECT_EQ(first_seen, FrameType::Skip);
  EXPECT_EQ(s.progress->peer_ip(), std::optional<std::string>("198.51.100.9"));
}

// CatalogMore beyond the pages left and speed tests beyond the budget are dropped where the
// control stream is read: they neither queue up behind a selection being served nor hold up
// what follows them; the budget grows again with time.
TEST(SendSession, SurplusPageRequestsAndSpeedTestsAreDropped) {
  Scripted s;
  s.add_files(4097);
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  s.options.now = [now] { return rt::Clock::time_point(std::chrono::seconds(now->load())); };
  std::atomic<bool> gate{false};
  s.options.on_select = [&](ControlChannel& ch, const core::Select& sel, rt::Watch<uint8_t>&) -> rt::Task<Result<void>> {
    if (sel.req == 1) {
      const bool opened = co_await until([&] { return gate.load(); });
      if (!opened) co_return fail("the gate never opened");
    }
    const std::string end = core::select_end_to_json(core::SelectEnd{sel.req});
    co_return co_await wire::write_frame(ch.send(), FrameType::SelectEnd, bytes_of(end));
  };
  std::vector<std::string> log;
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    // Thirty asks for the one page left: one page comes.
    auto asks = repeated_frames(FrameType::CatalogMore, "{}", 30);
    CO_CHECK((co_await rt::write_all(*ctl.send, asks)).has_value());
    // While the first selection is held, thirty more asks and thirty speed tests.
    auto tests = repeated_frames(FrameType::SpeedTest, "{\"size\":0,\"streams\":1}", 30);
    const std::string marker = core::peer_info_to_json(core::PeerInfo{"198.51.100.9"});
    CO_CHECK((co_await write(ctl, FrameType::Select, "{\"req\":1}")).has_value());
    CO_CHECK((co_await rt::write_all(*ctl.send, asks)).has_value());
    CO_CHECK((co_await rt::write_all(*ctl.send, tests)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::PeerInfo, marker)).has_value());
    const bool marker_seen = co_await until([&] { return s.progress->peer_ip().has_value(); });
    EXPECT_TRUE(marker_seen) << "the PeerInfo behind them was never read";
    gate = true;
    auto read_until_end = [&](uint64_t req) -> rt::Task<void> {
      for (int i = 0; i < 8; ++i) {
        auto f = co_await rt::with_timeout(60s, read(ctl), "no SelectEnd");
        if (!f) {
          log.push_back("read failed");
          co_return;
        }
        if (f->type != FrameType::SelectEnd) {
          log.push_back("type " + std::to_string(int(f->type)));
          continue;
        }
        log.push_back("SelectEnd " + std::to_string(core::parse_select_end(core::as_text(f->payload))->req));
        if (log.back() == "SelectEnd " + std::to_string(req)) co_return;
      }
    };
    CO_CHECK((co_await write(ctl, FrameType::Select, "{\"req\":2}")).has_value());
    co_await read_until_end(2);
    EXPECT_EQ(s.progress->speedtest_started.load(), uint64_t(kSpeedTestBurst)) << "the budget at first";
    // One interval later one more is allowed.
    now->fetch_add(kSpeedTestRefill.count());
    auto more = repeated_frames(FrameType::SpeedTest, "{\"size\":0,\"streams\":1}", 5);
    CO_CHECK((co_await rt::write_all(*ctl.send, more)).has_value());
    CO_CHECK((co_await write(ctl, FrameType::Select, "{\"req\":3}")).has_value());
    co_await read_until_end(3);
    EXPECT_EQ(s.progress->speedtest_started.load(), uint64_t(kSpeedTestBurst) + 1);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  EXPECT_EQ(log, (std::vector<std::string>{"type 6", "SelectEnd 1", "SelectEnd 2", "SelectEnd 3"}));
}

// A receiver that floods its control stream with every kind the idle session answers and
// leaves in the middle of it: the session ends with the connection, having answered no more
// than the bounds allow (the one page left, the speed-test budget).
TEST(SendSession, AFloodFromAReceiverThatLeavesEndsWithTheConnection) {
  Scripted s;
  s.add_files(4097);  // two pages: one left to ask for
  auto r = s.rt.block_on([](Scripted& s) -> rt::Task<Result<void>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto session = rt::spawn(ex, run_send_session(s.dialler, s.catalog, s.progress, s.options));
    auto ctl = co_await s.listener->accept_bi();
    if (!ctl) co_return fail("no control stream");
    if (!co_await read(*ctl)) co_return fail("no first page");
    auto flood = std::make_shared<std::vector<uint8_t>>(repeated_frames(FrameType::PeerInfo, "{\"pubIp\":\"203.0.113.7\"}", 200'000));
    auto asks = repeated_frames(FrameType::CatalogMore, "{}", 200'000);
    auto tests = repeated_frames(FrameType::SpeedTest, "{\"size\":0,\"streams\":1}", 50'000);
    flood->insert(flood->end(), asks.begin(), asks.end());
    flood->insert(flood->end(), tests.begin(), tests.end());
    auto send = std::shared_ptr<transport::PeerSend>(std::move(ctl->send));
    auto writer = rt::spawn(ex, [](std::shared_ptr<transport::PeerSend> send, std::shared_ptr<std::vector<uint8_t>> f) -> rt::Task<void> {
      (void)co_await rt::write_all(*send, *f);
    }(send, flood));
    // Gone once the session has read into the flood.
    if (!co_await until([&] { return s.progress->peer_ip().has_value(); })) co_return fail("the flood was never read");
    s.listener->close(0, "gone");
    auto ended = co_await rt::with_timeout(testsupport::kHangBound, session.join(), "the session outlived the receiver");
    writer.abort();
    if (!ended) co_return fail(std::move(ended.error()));
    co_return std::move(*ended);
  }(s));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  EXPECT_LE(s.progress->speedtest_started.load(), uint64_t(kSpeedTestBurst));
}

TEST(SendSession, HandlerFailureEndsTheSession) {
  Scripted s;
  s.options.on_select = [](ControlChannel&, const core::Select&, rt::Watch<uint8_t>&) -> rt::Task<Result<void>> {
    co_return fail("disk on fire");
  };
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    // The session may end on the Select before this side's flush returns: the write's own
    // result is not the point, the session's is.
    (void)co_await write(ctl, FrameType::Select, "{\"indices\":[0]}");
    EXPECT_FALSE((co_await read(ctl)).has_value());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "disk on fire");

  Scripted bad;
  auto r2 = bad.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    (void)co_await write(ctl, FrameType::Select, "{\"indices\":");
    EXPECT_FALSE((co_await read(ctl)).has_value());
  });
  EXPECT_FALSE(r2.has_value()) << "an unreadable Select ends the session";
}

TEST(SendSession, FailedSecurityGateClosesTheConnection) {
  for (bool handler : {false, true}) {
    Scripted s;
    s.options.confirm_sas = [] { return [] () -> rt::Task<Result<void>> { co_return fail("mismatch"); }(); };
    s.options.sas_handler_registered = handler;
    s.progress->batch_start(std::nullopt, 2, 10);
    auto r = s.rt.block_on(run_send_session(s.dialler, s.catalog, s.progress, s.options));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, transfer::aborted_text(false, handler));
    EXPECT_TRUE(s.progress->batch_figures().active) << "a failed gate leaves the record alone";
    auto link_closed = s.rt.block_on([](std::shared_ptr<testsupport::MemoryConn> c) -> rt::Task<bool> {
      auto t = co_await rt::select_timeout(60s, c->closed());
      co_return t;
    }(s.listener));
    EXPECT_TRUE(link_closed);
  }
}

// The catalog watcher runs over the connection's unidirectional streams: a change reaches the
// receiver as a new catalog on a stream of its own when deltas were not agreed.
TEST(SendSession, WatcherPublishesChanges) {
  Scripted s;
  s.add_files(2);
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    CO_CHECK((co_await read(ctl)).has_value());
    s.add_files(1);
    catalog::catalog_changed(*s.catalog);
    auto uni = co_await s.listener->accept_uni();
    CO_CHECK(uni.has_value());
    auto f = co_await wire::read_frame(**uni);
    CO_CHECK(f.has_value());
    EXPECT_EQ(f->type, FrameType::Catalog);
    auto cat = core::parse_catalog(core::as_text(f->payload));
    CO_CHECK(cat.has_value());
    EXPECT_EQ(cat->files.size(), 3u);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(SendSession, StreamsFromEnvironment) {
  struct Case {
    const char* value;
    size_t want;
  };
  for (Case c : {Case{nullptr, 8}, Case{"0", 8}, Case{"33", 8}, Case{"abc", 8}, Case{"32", 32}, Case{"+4", 4},
                 Case{"1", 1}, Case{"", 8}, Case{"4x", 8}, Case{"+0032", 32}, Case{" 16 ", 16},
                 Case{"00000000000000000000000000000000000000000000000000000000000000000000000000000000004", 4},
                 Case{"-4", 8}, Case{"++4", 8}, Case{"99999999999999999999999", 8}}) {
    if (c.value)
      ::setenv("VORNA_STREAMS", c.value, 1);
    else
      ::unsetenv("VORNA_STREAMS");
    EXPECT_EQ(streams_from_env(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VORNA_STREAMS");
}

TEST(SendSession, PlanLimitLeavesLargeFilesOut) {
  // The limit handed in, or the one the signaling server last gave for the account's plan.
  for (const bool from_server : {false, true}) {
  SCOPED_TRACE(from_server ? "the server's limit" : "a given limit");
  Scripted s;
  catalog::catalog_add_pending(*s.catalog, "/nowhere/small", "", 1000);
  catalog::catalog_add_pending(*s.catalog, "/nowhere/big", "", (uint64_t{3} << 30) / 2);
  if (from_server) {
    signal::set_limits_plan("Free", uint64_t{1} << 30);
  } else {
    s.options.plan_max_file_size = uint64_t{1} << 30;
    s.options.plan_name = "Free";
  }
  auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
    auto p0 = co_await read(ctl);
    CO_CHECK(p0.has_value());
    auto cat = core::parse_catalog(core::as_text(p0->payload));
    CO_CHECK(cat.has_value());
    CO_CHECK(cat->files.size() == 1u);
    EXPECT_EQ(cat->files[0].name, "small");
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(s.progress->take_events(),
            (std::vector<std::string>{"\"big\" (1.5 GB) exceeds your Free plan limit (1.0 GB) \xe2\x80\x94 not shared. "
                                      "Upgrade at https://vorna.app/pricing"}));
  signal::clear_limits_plan();
  }
  EXPECT_EQ(plan_size_text(512), "512 B");
  EXPECT_EQ(plan_size_text(1536), "1.5 KB");
  EXPECT_EQ(plan_size_text(5 << 20), "5.0 MB");
}

}  // namespace
}  // namespace vorna::send

namespace vorna::send {
namespace {

// Reads every stream the sender opens for a speed test: its bytes (all 0x5A) and length.
rt::Task<std::vector<int64_t>> read_filler_streams(std::shared_ptr<testsupport::MemoryConn> listener, size_t count,
                                                   bool& all_filler) {
  std::vector<int64_t> lengths;
  for (size_t i = 0; i < count; ++i) {
    auto s = co_await listener->accept_bi();
    if (!s) break;
    int64_t n = 0;
    std::array<uint8_t, 65536> buf{};
    for (;;) {
      auto r = co_await s->recv->read_some(buf);
      if (!r || *r == 0) break;
      for (size_t k = 0; k < *r; ++k) all_filler = all_filler && buf[k] == 0x5A;
      n += static_cast<int64_t>(*r);
    }
    lengths.push_back(n);
  }
  co_return lengths;
}

TEST(SpeedTest, SharesAndRateLimit) {
  struct Case {
    const char* what;
    const char* request;
    std::vector<int64_t> shares;
    uint64_t limit;  // bytes per second, 0: none
  };
  for (const auto& c : {Case{"three streams", "{\"size\":10,\"streams\":3}", {3, 3, 4}, 0},
                        Case{"negative size", "{\"size\":-1,\"streams\":4}", {0, 0, 0, 0}, 0},
                        Case{"zero streams", "{\"size\":600000,\"streams\":0}", {600000}, 0},
                        Case{"under the transfer's limit", "{\"size\":200000,\"streams\":2}", {100000, 100000}, 100000}}) {
    SCOPED_TRACE(c.what);
    Scripted s;
    if (c.limit) s.progress->set_rate_limit(c.limit);
    std::vector<int64_t> lengths;
    bool filler = true;
    auto r = s.run([&](transport::BiStream& ctl) -> rt::Task<void> {
      CO_CHECK((co_await read(ctl)).has_value());
      const std::string req = c.request;
      CO_CHECK((co_await write(ctl, FrameType::SpeedTest, req)).has_value());
      lengths = co_await read_filler_streams(s.listener, c.shares.size(), filler);
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(lengths, c.shares);
    EXPECT_TRUE(filler);
    EXPECT_EQ(s.progress->batch_hidden.load(), 0);
    if (c.limit) {
      // 200,000 bytes from a bucket of 100,000 that refills at 100,000/s take at least 1 s.
      EXPECT_GT(s.progress->speedtest_rate.load(), 0);
      EXPECT_LE(s.progress->speedtest_rate.load(), 200'000);
    }
  }
}

}  // namespace
}  // namespace vorna::send
