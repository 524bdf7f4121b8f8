#pragma once
// The state of the two directions of a record-layer connection (engine internals).
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec.hpp"
#include "handshake.hpp"
#include "key_schedule.hpp"
#include "record.hpp"
#include "try.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/transport/tls/connection.hpp"

namespace vorna::transport::tls {

struct Record {
  uint8_t type;
  std::span<uint8_t> data;
};

// ---------------------------------------------------------------- read direction

struct ReadHalf::Impl {
  Role role = Role::Client;
  size_t max_message = 64 * 1024;
  std::vector<uint8_t> buf;
  size_t pos = 0;
  const SuiteInfo* suite = nullptr;
  crypto::SecretBytes secret;
  std::unique_ptr<RecordCipher> cipher;
  bool app = false;
  std::vector<uint8_t> plain;
  size_t plain_pos = 0;
  std::vector<uint8_t> hsbuf;
  bool closed = false;
  bool update_requested = false;
  std::optional<Error> error;
  std::optional<uint8_t> alert;
  uint64_t generation = 0;

  tl::unexpected<Error> fail(std::optional<uint8_t> a, std::string text, ErrorKind kind = ErrorKind::InvalidData) {
    if (!error) {
      error = Error(kind, std::move(text));
      alert = a;
    }
    return tl::unexpected<Error>(*error);
  }

  void set_key(const SuiteInfo& s, const crypto::SecretBytes& sec) {
    suite = &s;
    secret = sec;
    cipher = RecordCipher::create(s, secret, false);
  }

  // Received bytes are buf[pos, fill); buf's size is only its capacity, so making room for a
  // socket read clears nothing.
  size_t fill = 0;

  // Moves the unread bytes to the front when that makes room for `want` more.
  void compact_for(size_t want) {
    if (pos == fill) {
      pos = fill = 0;
    } else if (pos > 0 && buf.size() - fill < want) {
      std::memmove(buf.data(), buf.data() + pos, fill - pos);
      fill -= pos;
      pos = 0;
    }
  }

  void feed(std::span<const uint8_t> wire) {
    if (wire.empty()) return;  // an empty span may carry no pointer, which memcpy must not get
    compact_for(wire.size());
    if (buf.size() - fill < wire.size()) buf.resize(fill + wire.size());
    std::memcpy(buf.data() + fill, wire.data(), wire.size());
    fill += wire.size();
  }

  // Room for at least `want` bytes straight after the buffered ones, for a socket read.
  std::span<uint8_t> input_space(size_t want) {
    compact_for(want);
    if (buf.size() - fill < want) buf.resize(fill + want);
    return std::span<uint8_t>(buf).subspan(fill);
  }
  void commit_input(size_t n) { fill += std::min(n, buf.size() - fill); }

  // The next whole record, decrypted when keys are set; nullopt when more bytes are needed.
  Result<std::optional<Record>> next_record() {
    if (error) return tl::unexpected<Error>(*error);
    const std::span<uint8_t> rest = std::span<uint8_t>(buf).subspan(pos, fill - pos);
    HeaderError he{};
    bool bad = false;
    const auto h = peek_header(rest, cipher != nullptr, he, bad);
    if (bad) return fail(he.alert, he.text);
    if (!h || rest.size() < kRecordHeader + h->length) return std::optional<Record>{};
    pos += kRecordHeader + h->length;
    const std::span<uint8_t> header = rest.first(kRecordHeader);
    const std::span<uint8_t> body = rest.subspan(kRecordHeader, h->length);
    if (h->type == content::kChangeCipherSpec) return std::optional<Record>(Record{h->type, body});
    if (!cipher) {
      if (h->type == content::kApplicationData)
        return fail(alert::kUnexpectedMessage, "protected record before any key was agreed");
      return std::optional<Record>(Record{h->type, body});
    }
    // A peer that failed before it had our keys alerts in the clear; only during the handshake.
    if (h->type == content::kAlert && !app) return std::optional<Record>(Record{h->type, body});
    if (h->type != content::kApplicationData)
      return fail(alert::kUnexpectedMessage, "unprotected record after keys were agreed");
    if (body.size() > kMaxPlaintext + 1 + kAeadTag) return fail(alert::kRecordOverflow, "record too long");
    uint8_t type = 0;
    size_t n = 0;
    if (!cipher->open(header, body, type, n)) {
      ERR_clear_error();
      return fail(alert::kBadRecordMac, "record does not decrypt (bad_record_mac)");
    }
    if (type == 0) return fail(alert::kUnexpectedMessage, "protected record without a content type");
    if (type == content::kChangeCipherSpec) return fail(alert::kUnexpectedMessage, "protected change_cipher_spec");
    if (n == 0 && type != content::kApplicationData) return fail(alert::kUnexpectedMessage, "empty protected record");
    return std::optional<Record>(Record{type, body.first(n)});
  }

  // A peer's alert: close_notify ends the stream, user_canceled is ignored, anything else is fatal.
  Result<void> on_alert(std::span<const uint8_t> data) {
    if (data.size() != 2) return fail(alert::kDecodeError, "malformed alert");
    const uint8_t d = data[1];
    if (d == alert::kCloseNotify) {
      closed = true;
      return {};
    }
    if (d == alert::kUserCanceled) return {};
    return fail(std::nullopt, "received fatal alert: " + alert_name(d), ErrorKind::ConnectionAborted);
  }

  Result<void> on_post_handshake(std::span<const uint8_t> data) {
    hsbuf.insert(hsbuf.end(), data.begin(), data.end());
    size_t at = 0;
    while (hsbuf.size() - at >= 4) {
      const uint8_t* p = hsbuf.data() + at;
      const size_t len = load_be24(p + 1);
      if (len > max_message) return fail(alert::kDecodeError, "handshake message too long");
      if (hsbuf.size() - at < 4 + len) break;
      const uint8_t type = p[0];
      const std::span<const uint8_t> body(p + 4, len);
      at += 4 + len;
      if (type == hs::kKeyUpdate) {
        if (len != 1) return fail(alert::kDecodeError, "malformed KeyUpdate");
        if (body[0] > 1) return fail(alert::kIllegalParameter, "KeyUpdate with an unknown request");
        if (at != hsbuf.size()) return fail(alert::kUnexpectedMessage, "KeyUpdate not at the end of a record");
        const bool requested = body[0] == 1;
        crypto::SecretBytes next = next_traffic_secret(*suite, secret);
        set_key(*suite, next);
        ++generation;
        if (requested) update_requested = true;
      } else if (type == hs::kNewSessionTicket && role == Role::Client) {
        wire::Reader r(body);
        uint32_t lifetime, age_add;
        std::span<const uint8_t> nonce, ticket, exts;
        if (!r.u32(lifetime) || !r.u32(age_add) || !r.vec8(nonce) || !r.vec16(ticket) || !r.vec16(exts) ||
            !r.empty() || ticket.empty())
          return fail(alert::kDecodeError, "malformed NewSessionTicket");
        // No resumption: the ticket is dropped.
      } else {
        return fail(alert::kUnexpectedMessage,
                    "unexpected handshake message " + std::to_string(type) + " after the handshake");
      }
    }
    hsbuf.erase(hsbuf.begin(), hsbuf.begin() + ptrdiff_t(at));
    return {};
  }

  size_t available() const { return plain.size() - plain_pos; }

  Result<Status> poll(bool drain) {
    if (error) return tl::unexpected<Error>(*error);
    if (!app) return Status::NeedMore;
    for (;;) {
      if (!drain && available()) return Status::Data;
      if (closed) return available() ? Status::Data : Status::Closed;
      auto r = next_record();
      if (!r) return tl::unexpected<Error>(r.error());
      if (!*r) return available() ? Status::Data : Status::NeedMore;
      const Record rec = **r;
      if (auto h = on_record(rec.type, rec.data, true); !h) return tl::unexpected<Error>(h.error());
    }
  }

  // One opened record of the application phase; application data goes to `plain` only with
  // keep (the direct read has it in place already).
  Result<void> on_record(uint8_t type, std::span<const uint8_t> data, bool keep) {
    if (type != content::kHandshake && !hsbuf.empty())
      return fail(alert::kUnexpectedMessage, "record interleaved with a fragmented handshake message");
    switch (type) {
      case content::kApplicationData:
        if (!keep) return {};
        if (plain_pos == plain.size()) {
          plain.clear();
          plain_pos = 0;
        }
        plain.insert(plain.end(), data.begin(), data.end());
        return {};
      case content::kAlert:
        return on_alert(data);
      case content::kHandshake:
        return on_post_handshake(data);
      default:
        return fail(alert::kUnexpectedMessage, "change_cipher_spec after the handshake");
    }
  }

  // With nothing decrypted waiting: opens whole protected records straight into out, each
  // while out still has room for its whole body, and stops at the first that is incomplete or
  // too large for what is left (poll takes those). Returns the application bytes written.
  Result<size_t> read_direct(std::span<uint8_t> out) {
    if (error) return tl::unexpected<Error>(*error);
    size_t got = 0;
    if (!app || !cipher || available() || closed) return got;
    // A failure after some records: their bytes come first, the (sticky) error with the next call.
    auto stop = [&](tl::unexpected<Error> e) -> Result<size_t> {
      if (got) return got;
      return e;
    };
    while (!closed) {
      const std::span<uint8_t> rest = std::span<uint8_t>(buf).subspan(pos, fill - pos);
      HeaderError he{};
      bool bad = false;
      const auto h = peek_header(rest, true, he, bad);
      if (bad) return stop(fail(he.alert, he.text));
      if (!h || rest.size() < kRecordHeader + h->length) break;
      if (h->type != content::kApplicationData) break;  // poll gives the error
      if (h->length > kMaxPlaintext + 1 + kAeadTag) return stop(fail(alert::kRecordOverflow, "record too long"));
      if (h->length < kAeadTag || out.size() - got < h->length - kAeadTag) break;
      const std::span<const uint8_t> header = rest.first(kRecordHeader);
      const std::span<const uint8_t> body = rest.subspan(kRecordHeader, h->length);
      const std::span<uint8_t> into = out.subspan(got, h->length - kAeadTag);
      uint8_t type = 0;
      size_t n = 0;
      if (!cipher->open_into(header, body, into, type, n)) {
        ERR_clear_error();
        return stop(fail(alert::kBadRecordMac, "record does not decrypt (bad_record_mac)"));
      }
      pos += kRecordHeader + h->length;
      if (type == content::kApplicationData) {
        if (auto r = on_record(type, into.first(n), false); !r) {
          crypto::secure_wipe(into.data(), into.size());
          return stop(tl::unexpected<Error>(r.error()));
        }
        got += n;
        continue;
      }
      // Anything else is small: handled from a copy, and the caller's buffer holds none of it.
      const std::vector<uint8_t> other(into.begin(), into.begin() + ptrdiff_t(n));
      crypto::secure_wipe(into.data(), into.size());
      if (type == 0) return stop(fail(alert::kUnexpectedMessage, "protected record without a content type"));
      if (type == content::kChangeCipherSpec) return stop(fail(alert::kUnexpectedMessage, "protected change_cipher_spec"));
      if (n == 0) return stop(fail(alert::kUnexpectedMessage, "empty protected record"));
      if (auto r = on_record(type, other, false); !r) return stop(tl::unexpected<Error>(r.error()));
      if (type == content::kHandshake) break;  // a KeyUpdate: the caller looks at it first
    }
    return got;
  }
};

struct WriteHalf::Impl {
  const SuiteInfo* suite = nullptr;
  crypto::SecretBytes secret;
  std::unique_ptr<RecordCipher> cipher;
  uint64_t limit_override = 0;
  uint64_t limit = 0;
  uint64_t under_key = 0;
  uint64_t generation = 0;
  bool closed = false;

  void set_key(const SuiteInfo& s, const crypto::SecretBytes& sec) {
    suite = &s;
    secret = sec;
    cipher = RecordCipher::create(s, secret, true);
    limit = limit_override ? limit_override : s.record_limit;
    under_key = 0;
  }

  Result<void> seal(uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    do {
      const auto chunk = data.first(std::min(data.size(), kMaxPlaintext));
      if (!cipher) {
        wire::Writer w(out);
        w.u8(type);
        w.u16(0x0303);
        w.u16(uint16_t(chunk.size()));
        w.bytes(chunk);
      } else {
        TLS_CHECK(cipher->seal(type, chunk, out));
        ++under_key;
      }
      data = data.subspan(chunk.size());
    } while (!data.empty());
    return {};
  }

  Result<void> update(bool request_peer, std::vector<uint8_t>& out) {
    if (!cipher || !suite) return fail(ErrorKind::InvalidInput, "KeyUpdate before the handshake completed");
    const uint8_t msg[5] = {hs::kKeyUpdate, 0, 0, 1, uint8_t(request_peer ? 1 : 0)};
    TLS_CHECK(seal(content::kHandshake, msg, out));
    crypto::SecretBytes next = next_traffic_secret(*suite, secret);
    set_key(*suite, next);
    ++generation;
    return {};
  }
};

}  // namespace vorna::transport::tls
