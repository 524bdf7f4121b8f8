#pragma once
// Transfer codes: the room name on the signaling server. The sender makes either 30 base32
// characters or 12 BIP-39 words; receivers also take codes out of "vorna://" links.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::core {

inline constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr size_t kBase32CodeLength = 30;
inline constexpr size_t kCodeWordCount = 12;
inline constexpr std::string_view kCodeWordSeparator = "-";
inline constexpr std::string_view kTagCodePrefix = "t#";
inline constexpr std::string_view kDeepLinkPrefix = "vorna://";
inline constexpr size_t kLinkCodeMinLength = 26;
inline constexpr size_t kLinkCodeMaxLength = 256;

// A source of uniformly distributed 64-bit values.
using Random64 = std::function<uint64_t()>;

// An unbiased index in [0, n) by rejection sampling over 64-bit draws: draws at or above the
// largest multiple of n below 2^64 are thrown away. n must be at least 1.
uint64_t uniform_below(uint64_t n, const Random64& next);

// Draws from the operating system's secure random source (getrandom); safe on any thread.
uint64_t secure_random_u64();

// 30 characters, each uniform over kBase32Alphabet.
std::string random_base32_code();
// 12 words, each uniform over the BIP-39 English list (repeats allowed), joined by "-".
std::string random_code_words();
// The same with a caller-supplied source (for tests of the draw).
std::string random_base32_code(const Random64& next);
std::string random_code_words(const Random64& next);

// 32 random bytes made once per process on first use; the key of the keyed hash behind the
// short pseudonymous labels of diagnostic lines. Thread-safe.
const std::array<uint8_t, 32>& process_label_key();

// A string hash keyed with 32 random bytes made once per process (keyed BLAKE3), for hash sets
// of ids that come from outside, whose collisions nobody can then choose.
struct KeyedStringHash {
  size_t operator()(std::string_view s) const;
};

// True for a code of an @tag transfer (starts with "t#").
bool is_tag_code(std::string_view code);
// True for 26 to 256 characters of [0-9A-Za-z_-], the codes a link may carry.
bool is_link_code(std::string_view code);
// True when the text is longer than the prefix, the prefix's end is a character boundary
// and the first eight characters are "vorna://" in any ASCII case.
bool is_deep_link(std::string_view text);
// The code of a "vorna://" link: "vorna://CODE", "vorna://r/CODE" or "vorna://receive/CODE"
// ("R" and "Receive" too), with any "?" or "#" part ignored. None when the text is not such
// a link or the code is not a valid link code.
std::optional<std::string> code_from_link(std::string_view link);

}  // namespace vorna::core
