/*
 * Runs a TLS connection over records without doing any I/O: the caller passes wire bytes to
 * receive and fetches bytes to send with take_output. Connection::Impl joins a Handshake with a
 * read half and a write half; handshake records go to the Handshake, and apply_events turns its
 * events into sealed records and new keys. Once the Done event has set complete, receive leaves
 * records to the read half's poll, and write seals application data into the same output buffer.
 * The first failure is kept and returned by later calls to start, receive, write, update_keys and
 * close.
 */
#include "vorna/transport/tls/connection.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "halves.hpp"
#include "try.hpp"

namespace vorna::transport::tls {

ReadHalf::ReadHalf(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
ReadHalf::ReadHalf(ReadHalf&&) noexcept = default;
ReadHalf& ReadHalf::operator=(ReadHalf&&) noexcept = default;
ReadHalf::~ReadHalf() = default;

void ReadHalf::feed(std::span<const uint8_t> wire) { p_->feed(wire); }
Result<ReadHalf::Status> ReadHalf::poll(bool drain) { return p_->poll(drain); }
// Copies what fits and keeps the rest for the next call. With 10 bytes available and a 4-byte out,
// the calls return 4, 4 and 2, and the last one wipes the plaintext and resets the buffer. A
// result of 0 does not by itself mean that the peer has closed.
size_t ReadHalf::read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), p_->available());
  if (n) std::memcpy(out.data(), p_->plain.data() + p_->plain_pos, n);
  p_->plain_pos += n;
  if (p_->plain_pos == p_->plain.size()) {
    crypto::secure_wipe(p_->plain.data(), p_->plain.size());
    p_->plain.clear();
    p_->plain_pos = 0;
  }
  return n;
}
Result<size_t> ReadHalf::read_direct(std::span<uint8_t> out) { return p_->read_direct(out); }
std::span<uint8_t> ReadHalf::input_space(size_t want) { return p_->input_space(want); }
void ReadHalf::commit_input(size_t n) { p_->commit_input(n); }
size_t ReadHalf::buffered() const { return p_->available(); }
bool ReadHalf::closed() const { return p_->closed; }
// Reading the flag also clears it, so one request is not answered twice.
bool ReadHalf::take_update_request() { return std::exchange(p_->update_requested, false); }
std::optional<uint8_t> ReadHalf::failure_alert() const { return p_->alert; }
uint64_t ReadHalf::key_generation() const { return p_->generation; }

// ---------------------------------------------------------------- write direction

WriteHalf::WriteHalf(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
WriteHalf::WriteHalf(WriteHalf&&) noexcept = default;
WriteHalf& WriteHalf::operator=(WriteHalf&&) noexcept = default;
WriteHalf::~WriteHalf() = default;

Result<void> WriteHalf::write(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (p_->closed) return fail(ErrorKind::BrokenPipe, "write after the connection was closed");
  if (!p_->cipher) return fail(ErrorKind::InvalidInput, "write before the handshake completed");
  // Empty data produces no record. If a later chunk fails, the records already sealed stay in out.
  while (!data.empty()) {
    // Keeps one record of the limit free for the KeyUpdate message, which itself goes out under
    // the old key. With a limit of 2, the test is false at under_key 0 and true at 1.
    if (p_->under_key + 1 >= p_->limit) TLS_CHECK(p_->update(false, out));
    // With a kMaxPlaintext of 16384, 40000 bytes become chunks of 16384, 16384 and 7232.
    const auto chunk = data.first(std::min(data.size(), kMaxPlaintext));
    TLS_CHECK(p_->seal(content::kApplicationData, chunk, out));
    data = data.subspan(chunk.size());
  }
  return {};
}

Result<void> WriteHalf::update_keys(bool request_peer, std::vector<uint8_t>& out) {
  if (p_->closed) return fail(ErrorKind::BrokenPipe, "KeyUpdate after the connection was closed");
  return p_->update(request_peer, out);
}

Result<void> WriteHalf::send_alert(uint8_t description, std::vector<uint8_t>& out) {
  // A repeated alert is a successful no-op, so closing twice adds no second record.
  if (p_->closed) return {};
  const bool warning = description == alert::kCloseNotify || description == alert::kUserCanceled;
  const uint8_t a[2] = {uint8_t(warning ? 1 : 2), description};
  // Set before sealing, so the half refuses further writes even when sealing the alert fails.
  p_->closed = true;
  return p_->seal(content::kAlert, a, out);
}

uint64_t WriteHalf::key_generation() const { return p_->generation; }
bool WriteHalf::closed() const { return p_->closed; }

// ---------------------------------------------------------------- connection

struct Connection::Impl {
  explicit Impl(Config cfg)
      : hs(std::move(cfg)),
        rd(std::make_unique<ReadHalf::Impl>()),
        wr(std::make_unique<WriteHalf::Impl>()) {
    // The settings are read back from hs because cfg has already been moved into it.
    rd.p_->role = hs.config().role;
    rd.p_->max_message = hs.config().max_handshake_message;
    wr.p_->limit_override = hs.config().key_update_after_records;
  }

  Handshake hs;
  ReadHalf rd;
  WriteHalf wr;
  std::vector<uint8_t> out;
  bool complete = false;
  std::optional<Error> error;
  std::optional<uint8_t> sent_alert;

  // Records only the first error and sends at most one alert for it; later calls return that same
  // error, whatever they pass in. The alert lands in out, so the caller should still send
  // take_output after a failure.
  tl::unexpected<Error> fail_with(const Error& e, std::optional<uint8_t> a) {
    if (!error) {
      error = e;
      if (a) {
        (void)wr.send_alert(*a, out);
        sent_alert = a;
      }
      // The OpenSSL error queue belongs to the thread, so entries left here could be taken for the
      // failure of an unrelated later call.
      ERR_clear_error();
    }
    return tl::unexpected<Error>(*error);
  }

  Result<void> apply_events() {
    // The order of events matters: each piece of data is sealed under the write key in force at
    // that point, and a WriteSecret event changes the key only for the data after it.
    for (auto& e : hs.take_events()) {
      switch (e.kind) {
        case HandshakeEvent::Kind::Data:
          TLS_CHECK(wr.p_->seal(content::kHandshake, e.data, out));
          break;
        case HandshakeEvent::Kind::WriteSecret:
          wr.p_->set_key(*hs.suite(), e.secret);
          break;
        case HandshakeEvent::Kind::ReadSecret:
          rd.p_->set_key(*hs.suite(), e.secret);
          break;
        case HandshakeEvent::Kind::Done:
          complete = true;
          rd.p_->app = true;
          break;
      }
    }
    return {};
  }

  Result<void> handshake_records() {
    for (;;) {
      auto r = rd.p_->next_record();
      if (!r) return fail_with(r.error(), rd.p_->alert);
      // No complete record is buffered yet; this is success, and the next receive goes on from
      // here.
      if (!*r) return {};
      const Record rec = **r;
      switch (rec.type) {
        case content::kChangeCipherSpec:
          // Middlebox compatibility: one byte 0x01, between the first ClientHello and the peer's Finished.
          if (!hs.client_hello_seen() || hs.peer_finished() || rec.data.size() != 1 || rec.data[0] != 1)
            return fail_with(Error(ErrorKind::InvalidData, "unexpected change_cipher_spec"), alert::kUnexpectedMessage);
          break;
        case content::kAlert: {
          auto a = rd.p_->on_alert(rec.data);
          if (!a) return fail_with(a.error(), rd.p_->alert);
          // The peer has already closed, so no alert is sent back. An alert that leaves the read
          // side open is passed over and the loop continues.
          if (rd.p_->closed)
            return fail_with(Error(ErrorKind::UnexpectedEof, "peer closed the connection during the handshake"),
                             std::nullopt);
          break;
        }
        case content::kHandshake: {
          auto h = hs.on_data(hs.read_level(), rec.data);
          // Runs before h is checked, so that messages and keys produced before a failure are
          // applied first and the alert is sealed under the right key.
          auto applied = apply_events();
          if (!h) return fail_with(h.error(), hs.alert());
          if (!applied) return fail_with(applied.error(), alert::kInternalError);
          break;
        }
        default:
          return fail_with(Error(ErrorKind::InvalidData, "application data before the handshake completed"),
                           alert::kUnexpectedMessage);
      }
      // Stops at once, leaving records that arrived behind the last handshake message for
      // application_records.
      if (complete) return {};
    }
  }

  Result<void> application_records() {
    auto st = rd.poll(true);
    if (!st) return fail_with(st.error(), rd.failure_alert());
    if (rd.take_update_request()) {
      // Passes false so that the answer does not ask for another update; two peers that both asked
      // back would never stop.
      auto u = wr.update_keys(false, out);
      if (!u) return fail_with(u.error(), alert::kInternalError);
    }
    return {};
  }
};

Connection::Connection(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::create(Config cfg) {
  TLS_CHECK(validate(cfg));
  if (cfg.quic) return fail(ErrorKind::InvalidInput, "a QUIC configuration cannot run over records");
  // A limit of 1 would make the test in WriteHalf::write true even with no record sealed, so every
  // chunk would be preceded by a key update.
  if (cfg.key_update_after_records == 1) return fail(ErrorKind::InvalidInput, "key_update_after_records must be 0 or at least 2");
  return std::unique_ptr<Connection>(new Connection(std::make_unique<Impl>(std::move(cfg))));
}

Result<void> Connection::start() {
  if (p_->error) return tl::unexpected<Error>(*p_->error);
  auto s = p_->hs.start();
  // Applied before s is checked, in the same order as in handshake_records.
  auto a = p_->apply_events();
  if (!s) return p_->fail_with(s.error(), p_->hs.alert());
  if (!a) return p_->fail_with(a.error(), alert::kInternalError);
  return {};
}

Result<void> Connection::receive(std::span<const uint8_t> wire) {
  if (p_->error) return tl::unexpected<Error>(*p_->error);
  p_->rd.feed(wire);
  if (!p_->complete) TLS_CHECK(p_->handshake_records());
  // A second test instead of an else: one call may finish the handshake and also carry the first
  // application data.
  if (p_->complete) TLS_CHECK(p_->application_records());
  return {};
}

std::vector<uint8_t> Connection::take_output() {
  std::vector<uint8_t> o;
  o.swap(p_->out);
  return o;
}
bool Connection::has_output() const { return !p_->out.empty(); }
bool Connection::handshake_complete() const { return p_->complete; }
bool Connection::failed() const { return p_->error.has_value(); }
std::optional<uint8_t> Connection::failure_alert() const { return p_->sent_alert; }
const SessionInfo& Connection::info() const { return p_->hs.info(); }

Result<std::vector<uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                std::span<const uint8_t> context, size_t length) const {
  return p_->hs.export_keying_material(label, context, length);
}

size_t Connection::read(std::span<uint8_t> out) { return p_->rd.read(out); }
// Decrypted bytes come before the close, so this stays false until read has drained them.
bool Connection::peer_closed() const { return p_->rd.closed() && p_->rd.buffered() == 0; }

Result<void> Connection::write(std::span<const uint8_t> data) {
  if (p_->error) return tl::unexpected<Error>(*p_->error);
  if (!p_->complete) return fail(ErrorKind::InvalidInput, "write before the handshake completed");
  return p_->wr.write(data, p_->out);
}

Result<void> Connection::update_keys(bool request_peer) {
  if (p_->error) return tl::unexpected<Error>(*p_->error);
  if (!p_->complete) return fail(ErrorKind::InvalidInput, "KeyUpdate before the handshake completed");
  return p_->wr.update_keys(request_peer, p_->out);
}

// Ends only the write direction; data from the peer can still be received and read.
Result<void> Connection::close() {
  if (p_->error) return tl::unexpected<Error>(*p_->error);
  return p_->wr.send_alert(alert::kCloseNotify, p_->out);
}

ReadHalf& Connection::reader() { return p_->rd; }
// Records made directly through this half go to the buffer its caller passes, not to the one
// take_output empties.
WriteHalf& Connection::writer() { return p_->wr; }

}  // namespace vorna::transport::tls
