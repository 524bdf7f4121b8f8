/*
 * Turns HTTP status codes, form data and URLs into text and takes form data and URLs apart again.
 * Form encoding and decoding work on one component at a time, while the pair-level functions
 * handle the separators around them. URL work goes through libcurl's URL API: a string is parsed
 * into an owned handle, and parts are then copied out of it or replaced in it. The check on where
 * a bearer token may go uses the same parsing, so it judges the host libcurl found and not the raw
 * text.
 */
#include "vorna/http/text.hpp"

#include <curl/curl.h>

#include <memory>

#include "vorna/base/bearer.hpp"
#include "vorna/base/text.hpp"

namespace vorna::http {

// The views point at string literals, so they stay valid for the whole run. A code outside the
// table gives an empty view, which status_text tests for.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// A code without a phrase stands alone, with no trailing space: 404 gives "404 Not Found", 599
// gives "599".
std::string status_text(int status) {
  std::string out = std::to_string(status);
  if (auto r = reason_phrase(status); !r.empty()) {
    out += ' ';
    out += r;
  }
  return out;
}

std::string form_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned, or one above 0x7F could be negative and index outside kHex. 0xC3
  // splits into 12 and 3 and becomes "%C3"; a literal plus sign becomes "%2B", which keeps it
  // apart from an encoded space.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Once a pair is written, out holds at least its "=", so this test puts the separator right
    // even after a pair with empty name and value.
    if (!out.empty()) out.push_back('&');
    out += form_encode_component(name);
    out.push_back('=');
    out += form_encode_component(value);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Never fails: a percent sign without two hex digits after it is kept as it stands, so "%zz%4"
// comes back unchanged.
std::string form_decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2B" this is 2 << 4 | 11 = 43, a plus sign. It is pushed directly and both digits are
      // skipped, so it is not taken for an encoded space.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked only once the whole component is decoded, because the bytes of one character
  // may come from several escapes, as in "%C3%A9".
  return utf8::lossy(out);
}

}  // namespace

// Pieces are split before they are decoded, so an escaped "&" or "=" stays inside its name or
// value. Order and repeated names are kept, and a piece without "=" gets an empty value.
FormPairs form_decode(std::string_view query) {
  FormPairs out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" divides the piece: "x==y" gives the name "x" and the value "=y".
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(form_decode_component(name), form_decode_component(value));
  }
  return out;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string handed out by curl_url_get, which has to be released with curl_free.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// An absent part and a failed read both give nullopt. The text is copied before t releases
// libcurl's buffer.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  CurlText t;
  if (curl_url_get(u, which, &t.p, 0) != CURLUE_OK || !t.p) return std::nullopt;
  return std::string(t.p);
}

Result<UrlHandle> parse(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return fail("out of memory");
  std::string text(url);
  // curl_url_set reads up to the first NUL, so without this test only the front of such a URL
  // would be parsed and judged.
  if (text.find('\0') != std::string::npos) return fail("bad character in the URL");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  return u;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  auto u = parse(url);
  if (!u) return fail(u.error());
  UrlParts p;
  p.scheme = part(u->get(), CURLUPART_SCHEME).value_or("");
  p.host = ascii_lower(part(u->get(), CURLUPART_HOST).value_or(""));
  // An IPv6 host comes back in brackets; "[::1]" is stored as "::1".
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  // With no flags set, libcurl reports only a port written in the URL, so a default port leaves
  // this empty.
  p.port = part(u->get(), CURLUPART_PORT);
  p.path = part(u->get(), CURLUPART_PATH).value_or("/");
  p.query = part(u->get(), CURLUPART_QUERY);
  return p;
}

Result<std::string> append_query(std::string_view url, std::string_view pairs) {
  auto u = parse(url);
  if (!u) return fail(u.error());
  std::optional<std::string> q = part(u->get(), CURLUPART_QUERY);
  // A query already present stays in front: "kc=1" with "a=1" added becomes "kc=1&a=1". The pairs
  // must come in encoded, since the set below does not ask libcurl to escape them.
  std::string next = q && !q->empty() ? *q + "&" + std::string(pairs) : std::string(pairs);
  if (CURLUcode rc = curl_url_set(u->get(), CURLUPART_QUERY, next.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto full = part(u->get(), CURLUPART_URL);
  if (!full) return fail("cannot write the URL");
  return *full;
}

// A URL that does not parse is refused with PermissionDenied, and the parser's reason goes into
// the text. Otherwise the decision rests with check_bearer_destination, which gets the host in
// lower case and without brackets.
Result<void> check_bearer_url(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return fail(ErrorKind::PermissionDenied, "refused to send the access token to " + std::string(url) +
                                                       ": the address does not parse (" + u.error().text + ")");
  return check_bearer_destination(u->scheme, u->host, url);
}

}  // namespace vorna::http
