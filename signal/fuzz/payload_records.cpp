// Every payload record reader on the payload of any envelope text. The offer, which has a
// writer, must read back from its written form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorna/signal/limits.hpp>
#include <vorna/signal/message.hpp>
#include <vorna/signal/offer.hpp>
#include <vorna/signal/records.hpp>
#include <vorna/signal/sascommit.hpp>
#include <vorna/signal/tagevent.hpp>

using namespace vorna::signal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = parse_envelope(text);
  if (!e || !e->payload) return 0;
  const Value& p = *e->payload;
  if (auto o = parse_offer(p)) {
    auto back = parse_offer(offer_to_value(*o));
    if (!back || !(*back == *o)) std::abort();
    (void)check_peer_compat(*o);
    (void)decode_key32(o->epk);
  }
  (void)parse_limits(e->payload);
  (void)parse_signal_error(e->payload);
  (void)parse_tag_event(*e);
  if (auto c = parse_sas_commit(p)) {
    auto back = parse_sas_commit(sas_commit_payload(c->commit, c->announcement));
    if (!back || !(*back == *c)) std::abort();
  }
  (void)parse_candidate(p);
  (void)parse_fingerprint(p);
  (void)parse_relay_data(p);
  (void)parse_assign(p);
  (void)parse_turn_config(p);
  return 0;
}
