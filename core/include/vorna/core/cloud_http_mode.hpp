#pragma once
// How the hosted cloud's client talks HTTP, and the names the settings and the environment use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/text.hpp"

namespace vorna::core {

enum class CloudHttpMode : uint8_t { Auto = 0, H2Adaptive = 1, Http1 = 2 };

// "auto", an HTTP/2 name or an HTTP/1.1 name (blank is HTTP/1.1); nothing for any other text.
inline std::optional<CloudHttpMode> parse_cloud_http_mode(std::string_view text) {
  const std::string t = ascii_lower(utf8::trim_space(text));
  if (t == "auto") return CloudHttpMode::Auto;
  for (const char* a : {"h2", "http2", "h2-adaptive", "h2_adaptive", "http2-adaptive"})
    if (t == a) return CloudHttpMode::H2Adaptive;
  for (const char* h : {"", "h1", "http1", "http1.1", "http/1.1", "default"})
    if (t == h) return CloudHttpMode::Http1;
  return std::nullopt;
}

}  // namespace vorna::core
