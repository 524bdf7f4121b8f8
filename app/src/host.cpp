#include "vorna/app/host.hpp"

#include <cctype>
#include <chrono>

#include "vorna/base/text.hpp"

namespace vorna::app {

int64_t SystemTime::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<void> check_open_url(const std::string& url) {
  const std::string refused = "refused to open a link that is not https: " + url;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == ' ') return tl::unexpected(Error(ErrorKind::InvalidInput, refused));
  if (starts_with_ascii_ci(url, "vorna://")) return {};
  // A mail link without recipient whose subject and body are percent-encoded.
  if (starts_with_ascii_ci(url, "mailto:?")) {
    for (unsigned char c : std::string_view(url).substr(8))
      if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%' && c != '&' && c != '=')
        return tl::unexpected(Error(ErrorKind::InvalidInput, refused));
    return {};
  }
  if (!starts_with_ascii_ci(url, "https://")) return tl::unexpected(Error(ErrorKind::InvalidInput, refused));
  std::string_view rest = std::string_view(url).substr(8);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority[0] == ':') return tl::unexpected(Error(ErrorKind::InvalidInput, refused));
  return {};
}

}  // namespace vorna::app
