#pragma once
// The cipher setting and the hardware-benchmark rates that the peer TLS configurations read:
// process-wide values written when the settings are applied.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::transport {

enum class CipherChoice : uint8_t { Auto = 0, Aes128 = 1, Aes256 = 2, ChaCha20 = 3 };

// The last hardware benchmark's rates in bytes per second (both initially 0).
struct BenchRates {
  double crypto_bps = 0;
  double crypto_chacha_bps = 0;
};

// The choice and the rates, each read without a lock. The process has one, which the free
// functions use; a test may make its own.
class CipherChoiceContext {
 public:
  static CipherChoiceContext& process();
  CipherChoice choice() const;
  void set_choice(CipherChoice choice) { choice_.store(uint8_t(choice), std::memory_order_relaxed); }
  BenchRates rates() const;
  void set_rates(BenchRates rates);

 private:
  std::atomic<uint8_t> choice_{uint8_t(CipherChoice::Auto)};
  std::atomic<double> crypto_bps_{0};
  std::atomic<double> chacha_bps_{0};
};

// The current choice (initially Auto). Read without a lock.
CipherChoice cipher_choice();
void set_cipher_choice(CipherChoice choice);

BenchRates bench_rates();
void set_bench_rates(BenchRates rates);

// What the stored benchmark report holds of the cipher rates.
struct BenchReport {
  double crypto_bps = 0;
  std::optional<double> crypto_chacha_bps;
};

// "auto", "aes128", "aes256", "chacha20"; nullopt for any other text.
std::optional<CipherChoice> parse_cipher_choice(std::string_view text);

// Applies the cipher setting and the stored report: a known cipher text sets the choice (any
// other leaves it); a report with a ChaCha20 rate sets both rates when both are finite and
// above 0, else both to 0; without a report or without that rate the rates stay.
void apply_gui_settings(std::string_view cipher, const std::optional<BenchReport>& report);
// The same for a context of its own and a choice already read: the choice is always set.
void apply_gui_settings(CipherChoiceContext& ctx, CipherChoice choice, const std::optional<BenchReport>& report);

}  // namespace vorna::transport
