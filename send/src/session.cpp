#include "vorna/send/session.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/catalog/catalog_msg.hpp"
#include "vorna/core/packedmode.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/race.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/send/peer_catalog_conn.hpp"
#include "vorna/send/replies.hpp"
#include "vorna/send/speedtest.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/transfer/abort_text.hpp"
#include "vorna/wire/frame_reader.hpp"

namespace vorna::send {

using transport::SharedPeerConn;
using wire::ControlFrame;
using wire::FrameType;

size_t streams_from_env() {
  const auto v = env_get("VORNA_STREAMS");
  const auto n = env_u64(v);
  return n && *n >= 1 && *n <= 32 ? size_t(*n) : 8;
}

std::string make_transfer_id() {
  std::array<uint8_t, 16> b{};
  crypto::random_bytes(b);
  return to_hex(b);
}

std::string plan_size_text(uint64_t n) {
  char buf[64];
  double d = static_cast<double>(n);
  if (n >= (uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.1f GB", d / double(uint64_t{1} << 30));
  else if (n >= (uint64_t{1} << 20))
    std::snprintf(buf, sizeof buf, "%.1f MB", d / double(uint64_t{1} << 20));
  else if (n >= 1024)
    std::snprintf(buf, sizeof buf, "%.1f KB", d / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  return buf;
}

rt::Task<Result<ControlFrame>> ControlChannel::next_frame() {
  for (;;) {
    auto ev = co_await events_.recv();
    if (!ev) co_return fail(ErrorKind::UnexpectedEof, "control stream closed");
    if (ev->kind == ControlEvent::Kind::Frame) co_return std::move(ev->frame);
  }
}

std::optional<Result<ControlFrame>> ControlChannel::try_frame() {
  for (;;) {
    auto ev = events_.try_recv();
    if (!ev) {
      if (events_.is_closed()) return Result<ControlFrame>(fail(ErrorKind::UnexpectedEof, "control stream closed"));
      return std::nullopt;
    }
    if (ev->kind == ControlEvent::Kind::Frame) return Result<ControlFrame>(std::move(ev->frame));
  }
}

namespace {

// What the session's control reader decides on its own, shared with the loop: which frames
// reach the loop at all.
class ControlDoor {
 public:
  ControlDoor(SharedPeerConn conn, transfer::ProgressHandle progress, SpeedTestBudget::Now now, size_t pages_left)
      : conn_(std::move(conn)), progress_(std::move(progress)), speed_tests_(std::move(now)), pages_open_(int64_t(pages_left)) {}

  // The address of a PeerInfo, kept for take_peer_info; malformed ones, and every one once the
  // receiver has left, are passed over.
  void note_peer_info(std::string_view payload) {
    if (receiver_gone()) return;
    auto pi = core::parse_peer_info(payload);
    if (!pi) return;
    boost::system::error_code ec;
    boost::asio::ip::make_address(pi->pub_ip, ec);
    if (!ec) peer_ip_ = std::move(pi->pub_ip);
  }
  // The newest address noted goes to the progress record, unless the receiver has left.
  void take_peer_info() {
    if (!peer_ip_) return;
    if (!receiver_gone()) progress_->set_peer_ip(std::move(*peer_ip_));
    peer_ip_.reset();
  }

  // Whether the loop gets the frame. While idle, frames only a selection reads are dropped;
  // once the connection has closed, everything but a refusal is.
  bool admit(const ControlFrame& f) {
    const bool serving = selections_.load() > 0;
    if (receiver_gone() && !serving) return f.type == FrameType::ProtoError;
    switch (f.type) {
      case FrameType::Select:
        pages_open_.store(0);  // no pages after a Select
        selections_.fetch_add(1);
        return true;
      case FrameType::CatalogMore:
        for (int64_t n = pages_open_.load(); n > 0;)
          if (pages_open_.compare_exchange_weak(n, n - 1)) return true;
        return false;
      case FrameType::SpeedTest: return speed_tests_.take();
      case FrameType::ProtoError: {
        if (serving) return true;
        return !is_pause_error(core::parse_proto_error(core::as_text(f.payload)));
      }
      default: return serving;
    }
  }
  // A Select the loop has served, stopped or dropped.
  void selection_done() { selections_.fetch_sub(1); }
  // Whether the connection has closed; once it has, for good.
  bool receiver_gone() {
    if (gone_.load()) return true;
    if (!conn_->is_closed()) return false;
    gone_ = true;
    return true;
  }

 private:
  SharedPeerConn conn_;
  transfer::ProgressHandle progress_;
  SpeedTestBudget speed_tests_;
  std::atomic<int64_t> pages_open_;
  std::atomic<int64_t> selections_{0};
  std::atomic<bool> gone_{false};
  std::optional<std::string> peer_ip_;  // the reader's own
};

// Reads the control stream through a buffer; with a door, PeerInfo is taken in here (the
// newest of a burst already buffered) and what the door refuses is dropped.
rt::Task<void> read_frames(std::unique_ptr<transport::PeerRecv> recv, rt::Sender<ControlEvent> tx,
                           std::shared_ptr<ControlDoor> door) {
  wire::BufferedFrameReader reader(*recv);
  for (;;) {
    auto f = co_await reader.read_frame_buffered();
    if (door && f && f->type == FrameType::PeerInfo) {
      door->note_peer_info(core::as_text(f->payload));
      if (!reader.frame_ready()) door->take_peer_info();
      continue;
    }
    if (door) {
      door->take_peer_info();
      if (f && !door->admit(*f)) continue;
    }
    const bool end = !f;
    ControlEvent ev;
    ev.frame = std::move(f);
    if (!co_await tx.send(std::move(ev)) || end) co_return;
  }
}

struct PollState {
  std::atomic<bool> serving{false};
  std::atomic<bool> peer_info_sent{false};
};

// Every period while idle: a requested speed-test invite, else a PeerInfo once this side's
// address is known and the receiver takes invites.
rt::Task<void> poll_progress(transfer::ProgressHandle progress, std::shared_ptr<PollState> st,
                             rt::Sender<ControlEvent> tx, std::chrono::milliseconds period) {
  for (;;) {
    if (!st->serving.load()) {
      if (progress->speedtest_request.exchange(0) != 0) {
        ControlEvent ev;
        ev.kind = ControlEvent::Kind::Invite;
        if (!co_await tx.send(std::move(ev))) co_return;
      } else if (!st->peer_info_sent.load() && progress->invite_accepted.load() != 0) {
        if (auto ip = progress->public_ip()) {
          st->peer_info_sent = true;
          ControlEvent ev;
          ev.kind = ControlEvent::Kind::PeerInfo;
          ev.public_ip = *ip;
          if (!co_await tx.send(std::move(ev))) co_return;
        }
      }
    }
    co_await rt::sleep_for(period);
  }
}

// After the connection has closed, what the receiver sent before (a refusal, its error) is
// still read for this long, but no more of a flood.
constexpr auto kClosedDrain = std::chrono::seconds(1);

// The next event; none once the connection has closed and the drain time has passed or
// nothing more comes, however much the receiver's stream may still hold.
rt::Task<std::optional<ControlEvent>> next_event(rt::Receiver<ControlEvent>& rx, const SharedPeerConn& conn,
                                                 std::optional<rt::Clock::time_point>& drain_until) {
  if (!conn->is_closed()) {
    if (auto ev = rx.try_recv()) co_return ev;
    auto r = co_await rt::race(rx.recv(), conn->closed());
    if (r.first) co_return std::move(*r.first);
  }
  if (!drain_until) drain_until = rt::deadline_after(kClosedDrain);
  if (rt::Clock::now() >= *drain_until) co_return std::nullopt;
  if (auto ev = rx.try_recv()) co_return ev;
  auto r = co_await rt::select_until(*drain_until, rx.recv());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace

rt::Task<void> read_control(std::unique_ptr<transport::PeerRecv> recv, rt::Sender<ControlEvent> tx) {
  return read_frames(std::move(recv), std::move(tx), nullptr);
}

rt::Task<Result<void>> run_send_session(SharedPeerConn conn, catalog::CatalogHandle catalog,
                                        transfer::ProgressHandle progress, SendSessionOptions opt) {
  // 1. Security gate.
  bool confirmed = false;
  if (opt.confirm_sas) {
    auto gate = opt.confirm_sas;
    confirmed = (co_await gate()).has_value();
  }
  if (!confirmed) {
    conn->close(0, "SAS not confirmed");
    co_return fail(transfer::aborted_text(opt.role_receive, opt.sas_handler_registered));
  }
  if (opt.on_confirmed) opt.on_confirmed();

  // 2. Plan limit: the one given, else the signaling server's last word on this account's plan.
  std::optional<signal::PlanLimit> plan;
  if (opt.plan_max_file_size) plan = signal::PlanLimit{opt.plan_name, *opt.plan_max_file_size};
  else plan = signal::limits_plan();
  if (plan && plan->max_bytes > 0) {
    std::vector<std::string> lines;
    for (auto& [name, size] : catalog::catalog_drop_oversized(*catalog, plan->max_bytes))
      lines.push_back("\"" + name + "\" (" + plan_size_text(size) + ") exceeds your " + plan->plan +
                      " plan limit (" + plan_size_text(plan->max_bytes) +
                      ") \xe2\x80\x94 not shared. Upgrade at " + opt.pricing_address);
    progress->add_names(lines);
  }

  // 3..5. Streams, transfer id, control stream.
  const size_t streams = streams_from_env();
  (void)streams;
  const std::string transfer_id = make_transfer_id();
  auto opened = co_await conn->open_bi();
  if (!opened) co_return fail(std::move(opened.error()));
  auto control_send = std::move(opened->send);

  // 6..8. Snapshot and page 0. The watcher's subscription comes first, so a change made after
  // the snapshot is never missed.
  auto changes = catalog->subscribe();
  auto snap = catalog::catalog_file_manifests(*catalog);
  auto dirs = catalog::catalog_empty_dirs(*catalog);
  auto offered = std::make_shared<OfferedView>();
  offered->reset(snap.manifests);
  auto pager = opt.web_seed_mirror ? std::make_unique<catalog::CatalogPager>(transfer_id, snap.manifests, snap.mtimes,
                                                                             dirs, opt.web_seed_mirror)
                                   : std::make_unique<catalog::CatalogPager>(transfer_id, snap.manifests, snap.mtimes, dirs);
  const size_t page_count = pager->page_count();
  size_t next_page = 1;
  {
    auto page0 = pager->page_json(0);
    auto w = co_await wire::write_frame(*control_send, FrameType::Catalog, bytes_of(page0));
    if (!w) co_return fail("send catalog: " + w.error().text);
  }
  if (page_count <= 1) pager.reset();

  // 9. Watcher.
  rt::Watch<uint8_t> delta_permission(catalog::kDeltaUndecided);
  auto ex = co_await boost::asio::this_coro::executor;
  auto watcher = rt::spawn(ex, catalog::watch_catalog(transfer_id, std::move(snap.stamps), dirs,
                                                      std::make_shared<PeerCatalogConn>(conn, offered), catalog,
                                                      std::move(changes), delta_permission.subscribe(),
                                                      opt.watcher_timings, opt.web_seed_mirror));

  auto [tx, rx] = rt::channel<ControlEvent>(8);
  auto poll = std::make_shared<PollState>();
  auto door = std::make_shared<ControlDoor>(conn, progress, opt.now, pager ? page_count - 1 : 0);
  auto reader = rt::spawn(ex, read_frames(std::move(opened->recv), tx, door));
  auto poller = rt::spawn(ex, poll_progress(progress, poll, tx, opt.poll_period));
  ControlChannel channel(*control_send, rx, transfer_id, offered);

  auto cleanup = [&] {
    watcher.abort();
    reader.abort();
    poller.abort();
    delta_permission.close();
    progress->reset();
    progress->batch_end();
  };

  Result<void> outcome;
  std::optional<rt::Clock::time_point> drain_until;
  for (;;) {
    auto ev = co_await next_event(rx, conn, drain_until);
    if (!ev) break;
    if (ev->kind == ControlEvent::Kind::Frame && !ev->frame) break;  // the stream ended or a read failed: a normal end
    if (door->receiver_gone()) {
      // Nothing more is answered or served; a refusal sent before leaving still counts.
      if (ev->kind != ControlEvent::Kind::Frame) continue;
      if (ev->frame->type == FrameType::Select) door->selection_done();
      if (ev->frame->type != FrameType::ProtoError) continue;
    }
    if (ev->kind == ControlEvent::Kind::Invite) {
      if (progress->invite_accepted.load() != 0) {
        const std::string invite(core::kSpeedTestInvitePayload);
        auto w = co_await wire::write_frame(*control_send, FrameType::SpeedTestInvite, bytes_of(invite));
        if (!w) break;
      }
      continue;
    }
    if (ev->kind == ControlEvent::Kind::PeerInfo) {
      auto json = core::peer_info_to_json(core::PeerInfo{ev->public_ip});
      if (!(co_await wire::write_frame(*control_send, FrameType::PeerInfo, bytes_of(json)))) break;
      continue;
    }
    const ControlFrame& f = *ev->frame;
    auto text = core::as_text(f.payload);
    if (f.type == FrameType::ProtoError) {
      if (is_pause_error(core::parse_proto_error(text))) continue;
      outcome = fail(core::proto_error_from_slice(text));
      break;
    }
    if (f.type == FrameType::Select) {
      auto sel = core::parse_select(text);
      if (!sel) {
        outcome = fail(std::move(sel.error()));
        break;
      }
      pager.reset();  // no pages after the first Select
      if (core::has_feature_st_invite(sel->features)) progress->invite_accepted = 1;
      if (opt.on_select) {
        poll->serving = true;
        auto handler = opt.on_select;
        auto r = co_await handler(channel, *sel, delta_permission);
        poll->serving = false;
        door->selection_done();
        if (!r) {
          outcome = std::move(r);
          break;
        }
      } else {
        door->selection_done();
      }
      continue;
    }
    if (f.type == FrameType::CatalogMore) {
      if (!pager) continue;
      auto page = pager->page_json(next_page);
      auto more = core::parse_catalog_more(text);
      bool packed = core::packed_mode_from_env() && more && more->packed;
      Result<void> w;
      std::optional<std::vector<uint8_t>> body;
      if (packed) body = wire::compress_control_frame(FrameType::Catalog, bytes_of(page));
      if (body)
        w = co_await wire::write_frame(*control_send, FrameType::Packed, *body);
      else
        w = co_await wire::write_frame(*control_send, FrameType::Catalog, bytes_of(page));
      if (!w) break;
      if (++next_page >= page_count) pager.reset();
      continue;
    }
    if (f.type == FrameType::SpeedTest) {
      auto st = co_await run_speed_test(conn, progress, text);
      if (!st) {
        outcome = std::move(st);
        break;
      }
      continue;
    }
    // Every other type: read on.
  }
  (void)co_await control_send->finish();
  cleanup();
  co_return outcome;
}

}  // namespace vorna::send
