/*
 * Uploads one file over a single QUIC stream, using an address and certificate pin fetched first
 * from the HTTP API. The stream carries a length-prefixed JSON header, then the raw file bytes,
 * and the server answers with a JSON reply on the same stream. The result has three kinds: Stored,
 * Unavailable when QUIC could not be set up or its stream broke, and an error for a failed hash, a
 * missing client token, a stall or a refusal by the server. Unavailable is a normal value, so a
 * caller can tell "try another route" from a real failure.
 */
#include "vorna/cloud/quic_plane.hpp"

#include <netdb.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "records.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::cloud {

using detail::Field;
using detail::Reader;

namespace {

void debug_line(const std::string& line) {
  if (env_flag("VORNA_CLOUD_QUIC_DEBUG")) diag::line(line);
}

// "host:port" through the system resolver; the first address. None when it does not resolve.
std::optional<boost::asio::ip::udp::endpoint> resolve_addr(const std::string& addr) {
  // Splitting at the last colon keeps IPv6 literals whole: "[::1]:443" gives "[::1]" and "443".
  // The brackets are then removed because getaddrinfo expects the bare address.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = addr.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  boost::asio::ip::udp::endpoint ep;
  // The raw socket address is copied over the endpoint's own storage, so the resolver's answer
  // decides between IPv4 and IPv6. The resize then records the length that belongs to that family.
  std::memcpy(ep.data(), res->ai_addr, res->ai_addrlen);
  ep.resize(res->ai_addrlen);
  ::freeaddrinfo(res);
  return ep;
}

}  // namespace

// Only "enabled" is required, so {"enabled":false} alone is a valid answer.
Result<QuicInfo> parse_quic_info(std::string_view body) {
  QuicInfo q;
  auto r = core::json::read_document(body, [&](Reader& rd) -> Result<void> {
    const Field f[] = {{"enabled", true, detail::bool_field(q.enabled)},
                       {"addr", false, detail::text_field(q.addr)},
                       {"certSha256", false, detail::text_field(q.cert_sha256)}};
    return detail::read_record(rd, f);
  });
  if (!r) return fail(r.error());
  return q;
}

// Only a boolean "ok" that is true counts as success. A reply that is empty, malformed or not an
// object is treated as {}, which ends as "upload failed". The 429 and 507 errors carry zeros
// because no figures are read from the reply.
std::optional<CloudError> quic_reply_error(std::string_view reply) {
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
  if (auto ok = j.find("ok"); ok != j.end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  uint16_t status = 500;
  // A negative, fractional or text status is ignored and leaves 500 in place.
  if (auto s = j.find("status"); s != j.end() && s->is_number_unsigned()) status = static_cast<uint16_t>(s->get<uint64_t>() & 0xffff);
  std::string error = "upload failed";
  if (auto e = j.find("error"); e != j.end() && e->is_string()) error = core::clean_outside_text(e->get_ref<const std::string&>());
  switch (status) {
    case 401: return CloudError::not_signed_in(error);
    case 422: return CloudError::message(std::string(kChecksumMismatchText));
    case 429: return CloudError::monthly("traffic", 0, 0);
    case 507: return CloudError::quota(0, 0);
    default: return CloudError::message(error);
  }
}

rt::Task<CloudResult<QuicOutcome>> cloud_quic_upload(const CloudClient& client, OpenFile file, std::string remote_path,
                                                     uint64_t size, ProgressCallback progress) {
  // The plane's address and pin, over https only.
  auto auth = co_await bearer_header(client);
  // A missing sign-in at this point yields Unavailable and not an error, like the other failures
  // of the quic-info step.
  if (!auth) {
    debug_line("quic: quic-info fetch: " + cloud_error_text(auth.error()));
    co_return QuicOutcome::Unavailable;
  }
  http::Request req(http::Method::Get, client.base_url + "/quic-info", {{"Authorization", *auth}});
  auto r = co_await send_recorded(client, std::move(req));
  if (!r) {
    debug_line("quic: quic-info fetch: " + r.error().text);
    co_return QuicOutcome::Unavailable;
  }
  if (r->status < 200 || r->status > 299) {
    debug_line("quic: quic-info fetch: " + cloud_error_text(cloud_error_from_response(*r)));
    co_return QuicOutcome::Unavailable;
  }
  // An unreadable body is passed on as empty text, which is not a JSON document, so it leaves
  // through the same branch as a malformed one.
  auto info = parse_quic_info(r->body_error ? std::string_view() : std::string_view(r->body));
  if (!info) {
    debug_line("quic: quic-info fetch: " + info.error().text);
    co_return QuicOutcome::Unavailable;
  }
  if (!info->enabled || info->addr.empty() || info->cert_sha256.empty()) {
    debug_line(std::string("quic: not enabled (enabled=") + (info->enabled ? "true" : "false") + " addr='" + info->addr + "')");
    co_return QuicOutcome::Unavailable;
  }
  std::string pin = info->cert_sha256;
  // Folds the hex digits to lowercase, so "AB" and "ab" give the same pin.
  for (char& c : pin)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // The header carries this checksum and goes out before the file, so the whole file must be
  // hashed first. Doing it before connecting also keeps the connection from sitting idle
  // meanwhile.
  auto partsum = co_await hash_file_parts(file, size, kWholeFilePartSize);
  if (!partsum) co_return cloud_fail(std::move(partsum).error());
  auto token = co_await client_token(client);
  if (!token) co_return cloud_fail(CloudError::not_signed_in(token.error().text));

  const std::string addr = info->addr;
  auto resolve = [addr] { return resolve_addr(addr); };
  // getaddrinfo blocks, so it runs off the executor's thread, with its own copy of the address.
  auto remote = co_await rt::spawn_blocking(resolve);
  if (!remote) co_return QuicOutcome::Unavailable;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ep = transport::quic_endpoint(ex, std::nullopt);
  if (!ep) {
    debug_line("quic: endpoint bind: " + ep.error().text);
    co_return QuicOutcome::Unavailable;
  }
  auto tls = transport::quic_crypto_from(transport::speedtest_tls_config(std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()), kQuicAlpn), {});
  if (!tls) {
    debug_line("quic: TLS provider config lacks a QUIC initial suite");
    co_return QuicOutcome::Unavailable;
  }
  // The server name is a fixed constant, not the host taken from the announced address.
  tls->server_name = std::string(kQuicServerName);
  transport::QuicClientConfig cfg{std::move(*tls), transport::build_quic_transport_config()};
  cfg.transport.congestion = transport::CcChoice{transport::CcKind::Bbr, 240000, nullptr};
  cfg.transport.stream_receive_window = 16777216;
  cfg.transport.receive_window = 67108864;
  cfg.transport.send_window = 67108864;
  auto conn = (*ep)->connect(cfg, *remote, kQuicServerName);
  if (!conn) {
    debug_line("quic: connect start: " + conn.error().text);
    co_return QuicOutcome::Unavailable;
  }
  if (auto hs = co_await (*conn)->established(); !hs) {
    debug_line("quic: handshake: " + hs.error().text);
    co_return QuicOutcome::Unavailable;
  }
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return QuicOutcome::Unavailable;

  nlohmann::ordered_json header;
  header["partsum"] = core::partsum_to_text(*partsum);
  header["path"] = remote_path;
  header["size"] = size;
  header["token"] = *token;
  const std::string text = header.dump();
  // The header is prefixed with its length as four bytes, high byte first: 300 bytes of JSON start
  // with 00 00 01 2c.
  std::vector<uint8_t> head(4 + text.size());
  const uint32_t len = static_cast<uint32_t>(text.size());
  head[0] = static_cast<uint8_t>(len >> 24);
  head[1] = static_cast<uint8_t>(len >> 16);
  head[2] = static_cast<uint8_t>(len >> 8);
  head[3] = static_cast<uint8_t>(len);
  std::copy(text.begin(), text.end(), head.begin() + 4);
  // A server that keeps the connection alive but takes or answers nothing for the idle timeout
  // ends the upload.
  const auto stalled = [&] { return cloud_fail_text("upload: " + stalled_text(client.idle_timeout)); };
  // Gives three answers: nullopt when the time ran out, false when the write failed, true when all
  // bytes were accepted. The timeout starts afresh on each call, so it limits one block and not
  // the whole upload.
  auto send_all = [&](std::span<const uint8_t> bytes) -> rt::Task<std::optional<bool>> {
    auto w = co_await rt::select_timeout(client.idle_timeout, rt::write_all(*stream->send, bytes));
    if (!w) co_return std::nullopt;
    co_return static_cast<bool>(*w);
  };
  auto wrote = co_await send_all(head);
  if (!wrote) co_return stalled();
  if (!*wrote) co_return QuicOutcome::Unavailable;
  // Blocks are at most 128 KiB, so 300000 bytes go out as 131072, 131072 and 37856. An empty file
  // skips the loop and sends the header alone.
  for (uint64_t sent = 0; sent < size;) {
    const uint64_t n = std::min<uint64_t>(size - sent, 131072);
    auto chunk = co_await read_chunk_blocking(file, sent, n);
    if (!chunk) co_return QuicOutcome::Unavailable;
    wrote = co_await send_all(std::span(reinterpret_cast<const uint8_t*>(chunk->data()), chunk->size()));
    if (!wrote) co_return stalled();
    if (!*wrote) co_return QuicOutcome::Unavailable;
    sent += n;
    if (progress) progress(sent, size);
  }
  // Ends the sending side, which marks the end of the file; the receiving side stays open for the
  // reply.
  if (!co_await stream->send->finish()) co_return QuicOutcome::Unavailable;
  std::string reply;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await rt::select_timeout(client.idle_timeout, stream->recv->read_some(buf));
    if (!n) co_return stalled();
    if (!*n) co_return QuicOutcome::Unavailable;
    // Zero bytes means the server has ended its side, so the reply is complete.
    if (**n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf.data()), **n);
    if (reply.size() > 65536) co_return QuicOutcome::Unavailable;
  }
  (*conn)->close(0, std::string_view("done"));
  // The full reply is already in hand, so closing cannot change the outcome; the wait gives the
  // close up to two seconds and its result is ignored.
  auto closed = (*conn)->closed();
  (void)co_await rt::select_timeout(std::chrono::seconds(2), std::move(closed));
  if (auto refused = quic_reply_error(reply)) co_return cloud_fail(std::move(*refused));
  if (progress) progress(size, size);
  // Set only after the server confirmed the upload. The speed test reads this label to learn which
  // transport carried its data.
  set_transport_label(client, std::string(kQuicLabel));
  co_return QuicOutcome::Stored;
}

}  // namespace vorna::cloud
