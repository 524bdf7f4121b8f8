#include "vorna/transport/trust/cipher_choice.hpp"

#include <atomic>
#include <cmath>

namespace vorna::transport {
namespace {

std::atomic<uint8_t> g_choice{uint8_t(CipherChoice::Auto)};
std::atomic<double> g_crypto_bps{0};
std::atomic<double> g_chacha_bps{0};

}  // namespace

CipherChoice cipher_choice() {
  const uint8_t v = g_choice.load(std::memory_order_relaxed);
  return v <= uint8_t(CipherChoice::ChaCha20) ? CipherChoice(v) : CipherChoice::Auto;
}
void set_cipher_choice(CipherChoice choice) { g_choice.store(uint8_t(choice), std::memory_order_relaxed); }

BenchRates bench_rates() {
  return BenchRates{g_crypto_bps.load(std::memory_order_relaxed), g_chacha_bps.load(std::memory_order_relaxed)};
}
void set_bench_rates(BenchRates rates) {
  g_crypto_bps.store(rates.crypto_bps, std::memory_order_relaxed);
  g_chacha_bps.store(rates.crypto_chacha_bps, std::memory_order_relaxed);
}

std::optional<CipherChoice> parse_cipher_choice(std::string_view text) {
  if (text == "auto") return CipherChoice::Auto;
  if (text == "aes128") return CipherChoice::Aes128;
  if (text == "aes256") return CipherChoice::Aes256;
  if (text == "chacha20") return CipherChoice::ChaCha20;
  return std::nullopt;
}

void apply_gui_settings(std::string_view cipher, const std::optional<BenchReport>& report) {
  if (auto c = parse_cipher_choice(cipher)) set_cipher_choice(*c);
  if (!report || !report->crypto_chacha_bps) return;
  const double general = report->crypto_bps, chacha = *report->crypto_chacha_bps;
  const bool usable = std::isfinite(general) && general > 0 && std::isfinite(chacha) && chacha > 0;
  set_bench_rates(usable ? BenchRates{general, chacha} : BenchRates{});
}

}  // namespace vorna::transport
