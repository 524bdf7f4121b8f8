/*
 * Keeps the process-wide cipher choice and a pair of benchmark rates in atomics, so settings can
 * be written while connection setup reads them. The free functions forward to the process context,
 * while one apply_gui_settings overload works on whatever context it is given. A settings update
 * stores the choice first and touches the rates only when the report carries a ChaCha20 figure.
 */
#include "vorna/transport/trust/cipher_choice.hpp"

#include <cmath>

namespace vorna::transport {

CipherChoiceContext& CipherChoiceContext::process() {
  static CipherChoiceContext c;
  return c;
}

CipherChoice CipherChoiceContext::choice() const {
  // A stored byte above ChaCha20's value reads as Auto, which relies on ChaCha20 being the largest
  // enumerator.
  const uint8_t v = choice_.load(std::memory_order_relaxed);
  return v <= uint8_t(CipherChoice::ChaCha20) ? CipherChoice(v) : CipherChoice::Auto;
}

BenchRates CipherChoiceContext::rates() const {
  return BenchRates{crypto_bps_.load(std::memory_order_relaxed), chacha_bps_.load(std::memory_order_relaxed)};
}
void CipherChoiceContext::set_rates(BenchRates rates) {
  crypto_bps_.store(rates.crypto_bps, std::memory_order_relaxed);
  chacha_bps_.store(rates.crypto_chacha_bps, std::memory_order_relaxed);
}

CipherChoice cipher_choice() { return CipherChoiceContext::process().choice(); }
void set_cipher_choice(CipherChoice choice) { CipherChoiceContext::process().set_choice(choice); }
BenchRates bench_rates() { return CipherChoiceContext::process().rates(); }
void set_bench_rates(BenchRates rates) { CipherChoiceContext::process().set_rates(rates); }

std::optional<CipherChoice> parse_cipher_choice(std::string_view text) {
  if (text == "auto") return CipherChoice::Auto;
  if (text == "aes128") return CipherChoice::Aes128;
  if (text == "aes256") return CipherChoice::Aes256;
  if (text == "chacha20") return CipherChoice::ChaCha20;
  return std::nullopt;
}

void apply_gui_settings(std::string_view cipher, const std::optional<BenchReport>& report) {
  auto& ctx = CipherChoiceContext::process();
  // Unrecognised text, including other letter case such as "AES128", keeps the choice already in
  // force.
  apply_gui_settings(ctx, parse_cipher_choice(cipher).value_or(ctx.choice()), report);
}

void apply_gui_settings(CipherChoiceContext& ctx, CipherChoice choice, const std::optional<BenchReport>& report) {
  ctx.set_choice(choice);
  if (!report || !report->crypto_chacha_bps) return;
  const double general = report->crypto_bps, chacha = *report->crypto_chacha_bps;
  // NaN, infinity, zero or a negative in either rate resets both, so a half-valid pair is not
  // stored.
  const bool usable = std::isfinite(general) && general > 0 && std::isfinite(chacha) && chacha > 0;
  ctx.set_rates(usable ? BenchRates{general, chacha} : BenchRates{});
}

}  // namespace vorna::transport
