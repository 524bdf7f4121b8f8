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
#include "vorna/rt/time.hpp"
#include "vorna/send/peer_catalog_conn.hpp"
#include "vorna/send/speedtest.hpp"
#include "vorna/transfer/abort_text.hpp"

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

rt::Task<void> read_control(std::unique_ptr<transport::PeerRecv> recv, rt::Sender<ControlEvent> tx) {
  for (;;) {
    auto f = co_await wire::read_frame(*recv);
    bool end = !f;
    ControlEvent ev;
    ev.frame = std::move(f);
    if (!co_await tx.send(std::move(ev)) || end) co_return;
  }
}

namespace {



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

}  // namespace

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

  // 2. Plan limit.
  if (opt.plan_max_file_size && *opt.plan_max_file_size > 0) {
    std::vector<std::string> lines;
    for (auto& [name, size] : catalog::catalog_drop_oversized(*catalog, *opt.plan_max_file_size))
      lines.push_back("\"" + name + "\" (" + plan_size_text(size) + ") exceeds your " + opt.plan_name +
                      " plan limit (" + plan_size_text(*opt.plan_max_file_size) +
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
  auto reader = rt::spawn(ex, read_control(std::move(opened->recv), tx));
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
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) break;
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
    if (!ev->frame) break;  // the stream ended or a read failed: a normal end
    const ControlFrame& f = *ev->frame;
    auto text = core::as_text(f.payload);
    if (f.type == FrameType::ProtoError) {
      auto e = core::parse_proto_error(text);
      if (e && e->code == core::codes::kPaused) continue;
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
        if (!r) {
          outcome = std::move(r);
          break;
        }
      }
      continue;
    }
    if (f.type == FrameType::PeerInfo) {
      if (auto pi = core::parse_peer_info(text)) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(pi->pub_ip, ec);
        if (!ec) progress->set_peer_ip(pi->pub_ip);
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
