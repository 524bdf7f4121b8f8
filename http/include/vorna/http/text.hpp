#pragma once
// Texts around HTTP: status lines, application/x-www-form-urlencoded, and URLs as libcurl's
// parser reads them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::http {

// The standard reason phrase of a status code, empty for a code without one.
std::string_view reason_phrase(int status);
// "404 Not Found"; a code without a phrase stands alone ("599").
std::string status_text(int status);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The form serializer of the URL Standard: letters, digits, "*", "-", ".", "_" kept, space as
// "+", every other byte as %XX (upper-case hex); "name=value" pairs joined by "&".
std::string form_encode_component(std::string_view text);
std::string form_encode(const FormPairs& pairs);
// The form parser of the URL Standard: split at "&", empty pieces skipped, name and value split
// at the first "=", "+" as space, %XX decoded (a "%" without two hex digits stays as it is),
// the bytes then read as UTF-8 with ill-formed parts replaced by U+FFFD.
FormPairs form_decode(std::string_view query);

struct UrlParts {
  std::string scheme;   // lower case
  std::string host;     // without brackets around an IPv6 literal
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
};

// Parses an absolute URL; the error is the parser's description.
Result<UrlParts> parse_url(std::string_view url);
// The URL with `pairs` (already encoded) appended to its query, after "&" when it has one.
Result<std::string> append_query(std::string_view url, std::string_view pairs);

// The bearer-token rule (vorna/base/bearer.hpp) applied to a URL as this client's parser reads
// it: https to any host, plain http only to a loopback host. A URL that does not parse is
// refused too.
Result<void> check_bearer_url(std::string_view url);

}  // namespace vorna::http
