// The URL parser of web seeds: the URL Standard's basic parser for special schemes, without a
// base URL, so that the host the check sees is the host the client is handed.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "vorna/recv/webseed.hpp"

namespace vorna::recv {

namespace {

// Turns the text of a web-seed URL into a SeedUrl and back. parse_seed_url splits the text from
// left to right into scheme, credentials, host, port, path and query, and hands the pieces to the
// helpers above it, which decode, check and re-encode them. The host goes furthest: it is
// percent-decoded, lower-cased and, if its last label looks like a number, read as IPv4, so that
// different spellings of one address end as one text. seed_key and seed_url_for_log work from the
// parsed form, and no state is kept between calls.
bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// A result of 0 means that the scheme has no default. parse_seed_url drops a written port equal to
// this value and port_or_default puts it back, so both must use the same table.
uint16_t default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One pass, with no second look at its output: "%2541" gives "%41", not "A". A "%" without two hex
// digits after it is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent-encodes bytes outside printable ASCII and those in `extra`.
std::string encode(std::string_view s, std::string_view extra) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The unsigned value matters: a negative char would make hex[c >> 4] index before the table. A
    // "%" is in none of the sets passed in, so escapes already in the URL are not encoded twice.
    if (c < 0x21 || c > 0x7e || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kQuerySet = " \"#<>'";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

// One IPv4 part: decimal, 0x hex or leading-zero octal; none on failure.
std::optional<uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int radix = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    radix = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  uint64_t v = 0;
  for (char c : p) {
    int d = hexval(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Stopping here also keeps v from wrapping: a v that goes on to the next digit is below 2^40,
    // and 16 times that still fits in 64 bits.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far beyond any valid part
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t d = s.find('.', start);
    parts.push_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("too many IPv4 parts");
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("bad IPv4 part");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("IPv4 part out of range");
  // The last part fills the bytes the earlier parts leave over: 8 bits after three parts, 32 when
  // it stands alone. For "127.1" there are two numbers, the limit is 2^24, and the sum is (127 <<
  // 24) + 1, written as 127.0.0.1.
  const uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail("IPv4 address out of range");
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// The URL Standard's IPv6 serialiser: lower-case hex pieces, the first longest run of two or
// more zero pieces compressed.
std::string serialize_ipv6(const std::array<uint8_t, 16>& b) {
  uint16_t piece[8];
  for (int i = 0; i < 8; ++i) piece[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at a length of 1 with a strict comparison leaves a single zero piece uncompressed and
  // keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (piece[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written its colon, so one more makes "::"; at the front there
      // is none yet.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    snprintf(buf, sizeof buf, "%x", piece[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("unclosed IPv6 literal");
    auto a = IpAddress::parse(input.substr(1, input.size() - 2));
    if (!a || !a->v6) return fail("bad IPv6 literal");
    return "[" + serialize_ipv6(a->bytes) + "]";
  }
  if (!special) return std::string(input);
  // Decoding comes before the checks, so that an escaped delimiter is judged like a plain one:
  // "a%2Fb" becomes "a/b" and is refused, and "%3127.1" becomes "127.1" and is read as IPv4.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail("host outside ASCII");
    if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return fail("forbidden host code point");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Removes "." and ".." segments (also in their percent-encoded forms).
std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segs;
  size_t start = raw.empty() ? 0 : 1;  // raw begins with "/" when non-empty
  // Set when the last segment is a dot one: "/a/b/.." must end as "/a/", not "/a".
  bool trailing = false;
  for (;;) {
    size_t slash = raw.find('/', start);
    std::string seg(raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    std::string low = seg;
    for (char& c : low) c = lower(c);
    const bool dot = low == "." || low == "%2e";
    const bool dotdot = low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
    const bool last = slash == std::string_view::npos;
    if (dotdot) {
      if (!segs.empty()) segs.pop_back();
      trailing = last;
    } else if (dot) {
      trailing = last;
    } else {
      segs.push_back(encode(seg, kPathSet));
      trailing = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

uint16_t SeedUrl::port_or_default() const { return port ? *port : default_port(scheme); }

std::string SeedUrl::href() const {
  std::string out = scheme + ":";
  // For other schemes path holds the text after the colon as written, "//" and host included, so
  // adding the host again would double it.
  if (is_special(scheme)) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

// Needs an absolute URL; text without a scheme fails. Special schemes are taken apart fully, while
// for others path keeps the text, and host and port are side readings of it. For a special scheme
// port stays unset when it is absent, empty or the default.
Result<SeedUrl> parse_seed_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  SeedUrl u;
  size_t i = 0;
  if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0]))) return fail("no scheme");
  while (i < in.size() && (std::isalnum(static_cast<unsigned char>(in[i])) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    u.scheme += lower(in[i++]);
  if (i >= in.size() || in[i] != ':') return fail("no scheme");
  ++i;
  if (!is_special(u.scheme)) {
    // An opaque host after "//", taken as written.
    std::string_view r(in);
    r.remove_prefix(i);
    if (r.substr(0, 2) == "//") {
      r.remove_prefix(2);
      std::string_view auth = r.substr(0, r.find_first_of("/?#"));
      if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
      if (auto colon = auth.rfind(':'); colon != std::string_view::npos && auth.find(']', colon) == std::string_view::npos) {
        auto p = auth.substr(colon + 1);
        auth = auth.substr(0, colon);
        if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::stoul(std::string(p)) <= 65535)
          u.port = static_cast<uint16_t>(std::stoul(std::string(p)));
      }
      u.host = std::string(auth);
    }
    u.path = in.substr(i);
    return u;
  }
  std::string_view rest(in);
  rest.remove_prefix(i);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority like a slash: with a\@b after the slashes the host is a, and
  // "\@b" belongs to the path.
  size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // The last "@" splits, so an earlier one is part of the credentials and cannot move the start of
  // the host: u@v@h has credentials u%40v and host h.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = cred.find(':');
    std::string user = encode(cred.substr(0, colon), kUserinfoSet);
    std::string pass = colon == std::string_view::npos ? "" : encode(cred.substr(colon + 1), kUserinfoSet);
    if (!user.empty() || !pass.empty()) u.userinfo = user + (pass.empty() ? "" : ":" + pass);
    if (authority.empty()) return fail("credentials without a host");
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  {
    bool in_brackets = false;
    for (size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
  }
  if (host_text.empty()) {
    if (u.scheme != "file") return fail("empty host");
  } else {
    auto h = parse_host(host_text, true);
    if (!h) return fail(h.error());
    u.host = *h;
  }
  if (u.scheme == "file" && u.host == "localhost") u.host.clear();
  if (port_text && !port_text->empty()) {
    if (!std::all_of(port_text->begin(), port_text->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("bad port");
    uint64_t p = 0;
    for (char c : *port_text) {
      p = p * 10 + static_cast<uint64_t>(c - '0');
      // Tested after each digit, so a long digit string fails before p can overflow; leading zeros
      // pass, and 00080 gives 80.
      if (p > 65535) return fail("port out of range");
    }
    if (p != default_port(u.scheme)) u.port = static_cast<uint16_t>(p);
  }
  // Path, query; the fragment is never sent.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view path_text = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path_text = rest.substr(0, q);
    u.query = encode(rest.substr(q + 1), kQuerySet);
  }
  std::string path(path_text);
  // Must run before normalize_path, which splits at "/" alone. The query has been cut off by then
  // and keeps its backslashes.
  std::replace(path.begin(), path.end(), '\\', '/');
  u.path = normalize_path(path);
  return u;
}

// For a parsed URL with a special scheme, query and credentials are cleared and href writes the
// rest. Text that does not parse is cut at the first "?" or "#", then loses what stands between
// "://" and the last "@".
std::string seed_url_for_log(std::string_view url) {
  auto u = parse_seed_url(url);
  if (!u) {
    std::string_view t = url;
    t = t.substr(0, t.find_first_of("?#"));
    if (auto at = t.rfind('@'); at != std::string_view::npos) {
      auto scheme_end = t.find("://");
      if (scheme_end != std::string_view::npos && at > scheme_end) return std::string(t.substr(0, scheme_end + 3)) + std::string(t.substr(at + 1));
    }
    return std::string(t);
  }
  u->query.reset();
  u->userinfo.clear();
  return u->href();
}

// Two URLs share a key when scheme, host and effective port agree, whatever their path or
// credentials: http on host h gives a key ending in "h:80" with or without the port written. Text
// that does not parse is its own key.
std::string seed_key(std::string_view url) {
  auto u = parse_seed_url(url);
  if (!u) return std::string(url);
  return u->scheme + "://" + u->host + ":" + std::to_string(u->port_or_default());
}

// Takes what inet_pton takes, so an IPv4 text needs four decimal parts; "127.1" is no address here
// until parse_ipv4 has rewritten it. An IPv4 address fills the first four bytes.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string t(text);
  IpAddress a;
  if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace vorna::recv
