/*
 * Reads and writes the offer record carried in an envelope's payload, and decides whether a peer's
 * offer can work with this build. parse_offer and offer_to_value are the two directions and use
 * the same key names, so a field added to one needs its counterpart in the other. offer_envelope
 * wraps the written value in a message of the kind the caller picks. check_peer_compat works on an
 * offer already parsed and also depends on this process's current post-quantum mode.
 */
#include <vorna/signal/offer.hpp>

#include <algorithm>

#include <vorna/core/control.hpp>
#include <vorna/signal/pqmode.hpp>

#include "record_read.hpp"

namespace vorna::signal {

namespace {

// The index of a key is its case number in parse_offer, so new keys are best added at the end
// together with a new case.
constexpr std::string_view kKeys[] = {
    "ufrag",   "pwd",      "fingerprint", "direct",         "transport", "tcp",      "token",
    "relay_tcp", "mc_udp_port", "mc_paths", "epk",          "require_verify", "mobile", "wire_rev",
    "wire_min", "pq",       "caps",        "idk",            "idsig",     "idpq",
};
// Breaks the build when a key is added or removed, as a reminder to bring the switch along; it
// does not notice two keys changing places.
static_assert(std::size(kKeys) == 20);

}  // namespace

Result<Offer> parse_offer(const Value& payload) {
  Offer o;
  auto r = detail::read_record(payload, kKeys, 3, [&](size_t i, const Value& v) -> Result<void> {
    std::string_view k = kKeys[i];
    switch (i) {
      case 0: VORNA_SIG_FIELD(o.ufrag, detail::get_string(k, v)); break;
      case 1: VORNA_SIG_FIELD(o.pwd, detail::get_string(k, v)); break;
      case 2: VORNA_SIG_FIELD(o.fingerprint, detail::get_string(k, v)); break;
      case 3: VORNA_SIG_FIELD(o.direct, detail::get_string(k, v)); break;
      case 4: VORNA_SIG_FIELD(o.transport, detail::get_string(k, v)); break;
      case 5: VORNA_SIG_FIELD(o.tcp, detail::get_string(k, v)); break;
      case 6: VORNA_SIG_FIELD(o.token, detail::get_string(k, v)); break;
      case 7: VORNA_SIG_FIELD(o.relay_tcp, detail::get_string(k, v)); break;
      case 8: {
        uint64_t p = 0;
        // The bound passed here is the largest value of the target field, and the narrowing cast
        // below relies on it. The cases for mc_paths and the wire revisions work the same way.
        VORNA_SIG_FIELD(p, detail::get_unsigned(k, v, UINT16_MAX, "an unsigned 16-bit integer"));
        o.mc_udp_port = static_cast<uint16_t>(p);
        break;
      }
      case 9: {
        uint64_t p = 0;
        VORNA_SIG_FIELD(p, detail::get_unsigned(k, v, UINT8_MAX, "an unsigned 8-bit integer"));
        o.mc_paths = static_cast<uint8_t>(p);
        break;
      }
      case 10: VORNA_SIG_FIELD(o.epk, detail::get_string(k, v)); break;
      case 11: VORNA_SIG_FIELD(o.require_verify, detail::get_bool(k, v)); break;
      case 12: VORNA_SIG_FIELD(o.mobile, detail::get_bool(k, v)); break;
      case 13:
      case 14: {
        uint64_t w = 0;
        VORNA_SIG_FIELD(w, detail::get_unsigned(k, v, UINT32_MAX, "an unsigned 32-bit integer"));
        (i == 13 ? o.wire_rev : o.wire_min) = static_cast<uint32_t>(w);
        break;
      }
      case 15: VORNA_SIG_FIELD(o.pq, detail::get_string(k, v)); break;
      case 16: VORNA_SIG_FIELD(o.caps, detail::get_string_array(k, v)); break;
      case 17: VORNA_SIG_FIELD(o.idk, detail::get_string(k, v)); break;
      case 18: VORNA_SIG_FIELD(o.idsig, detail::get_string(k, v)); break;
      case 19: VORNA_SIG_FIELD(o.idpq, detail::get_string(k, v)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return o;
}

Value offer_to_value(const Offer& o) {
  Value v = Value::object();
  // Leaves out an empty text, so the reader finds no key where the field was never set. The three
  // members written without it are always present. Numbers of zero and flags that are false are
  // left out likewise.
  auto text = [&](std::string_view key, const std::string& s) {
    if (!s.empty()) v[std::string(key)] = s;
  };
  v["ufrag"] = o.ufrag;
  v["pwd"] = o.pwd;
  v["fingerprint"] = o.fingerprint;
  text("direct", o.direct);
  text("transport", o.transport);
  text("tcp", o.tcp);
  text("token", o.token);
  text("relay_tcp", o.relay_tcp);
  if (o.mc_udp_port != 0) v["mc_udp_port"] = o.mc_udp_port;
  if (o.mc_paths != 0) v["mc_paths"] = o.mc_paths;
  text("epk", o.epk);
  if (o.require_verify) v["require_verify"] = true;
  if (o.mobile) v["mobile"] = true;
  if (o.wire_rev != 0) v["wire_rev"] = o.wire_rev;
  if (o.wire_min != 0) v["wire_min"] = o.wire_min;
  text("pq", o.pq);
  if (!o.caps.empty()) v["caps"] = o.caps;
  text("idk", o.idk);
  text("idsig", o.idsig);
  text("idpq", o.idpq);
  return v;
}

Envelope offer_envelope(MessageType kind, std::string code, std::optional<SignalRole> role, const Offer& offer) {
  return Envelope{kind, std::move(code), role, offer_to_value(offer)};
}

void set_offer_epk(Offer& offer, std::span<const uint8_t, 32> key) { offer.epk = base64_encode(key); }

// Gives nullopt both for text that does not decode and for a key of the wrong length.
std::optional<std::array<uint8_t, 32>> decode_key32(std::string_view text) {
  auto bytes = base64_decode(text);
  // The length must be settled before the copy: 33 bytes would run past the array, and 31 would
  // leave its last byte unset.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Returns nullopt when the two sides can connect, otherwise a text meant for the user. The wire
// revisions come first, so a peer that fails on both counts gets the version text.
std::optional<std::string> check_peer_compat(const Offer& peer) {
  // A zero means the peer did not state a revision and counts as 1, so an offer with neither field
  // speaks 1..1.
  uint32_t peer_max = peer.wire_rev == 0 ? 1 : peer.wire_rev;
  uint32_t peer_min = peer.wire_min == 0 ? 1 : peer.wire_min;
  // The two ranges must overlap. If this build spoke 2..3, a peer with 1..1 would fail because 1 <
  // 2, while one with 3..5 would pass through the shared 3.
  if (peer_max < kWireRevMin || peer_min > kWireRevMax) {
    return "version mismatch: the other side speaks p2p wire rev " + std::to_string(peer_min) + ".." +
           std::to_string(peer_max) + ", this build speaks " + std::to_string(kWireRevMin) + ".." +
           std::to_string(kWireRevMax) + " \xE2\x80\x94 both sides must update vorna (" +
           std::string(kDownloadPageUrl) + ")";
  }
  PqMode mine = current_pq_mode();
  // Prefer goes along with either choice, and a peer that states no mode cannot be held to one.
  if (mine == PqMode::Prefer || peer.pq.empty()) return std::nullopt;
  auto theirs = parse_pq_mode(peer.pq);
  // A mode this build does not know is no reason to refuse the peer.
  if (!theirs) return std::nullopt;
  if (mine == PqMode::Require && *theirs == PqMode::Off)
    return std::string(
        "post-quantum mismatch: this side requires post-quantum encryption and the other side reports it "
        "switched off \xE2\x80\x94 ask them to turn it on (Settings \xE2\x86\x92 Connection \xE2\x86\x92 "
        "Post-quantum encryption)");
  if (mine == PqMode::Off && *theirs == PqMode::Require)
    return std::string(
        "post-quantum mismatch: the other side requires post-quantum encryption and it is switched off on "
        "this side \xE2\x80\x94 turn it on (Settings \xE2\x86\x92 Connection \xE2\x86\x92 Post-quantum "
        "encryption) and connect again");
  return std::nullopt;
}

}  // namespace vorna::signal
