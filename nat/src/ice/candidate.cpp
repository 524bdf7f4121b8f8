// The candidate text parser and formatter. Strict on the fields the agent relies on; name-value
// extension pairs after the known fields are accepted and dropped.
#include "vorna/nat/candidate.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace vorna::nat {
namespace {

constexpr size_t kMaxFoundation = 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unsigned decimal digits only (no sign), at most max.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

bool valid_foundation(std::string_view s) {
  if (s.empty() || s.size() > kMaxFoundation) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '/') return false;
  }
  return true;
}

bool valid_transport(std::string_view s) {
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return !s.empty();
}

// An IP literal, or a host name (an mDNS name such as "4a1f....local").
bool valid_address(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(s), ec);
  if (!ec) return true;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<CandidateType> parse_type(std::string_view s) {
  if (iequals(s, "host")) return CandidateType::Host;
  if (iequals(s, "srflx")) return CandidateType::ServerReflexive;
  if (iequals(s, "prflx")) return CandidateType::PeerReflexive;
  if (iequals(s, "relay")) return CandidateType::Relay;
  return std::nullopt;
}

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

std::string_view candidate_type_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

std::optional<boost::asio::ip::address> Candidate::ip() const {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  return a;
}

Result<Candidate> parse_candidate(std::string_view text) {
  const auto f = split_fields(text);
  auto bad = [](std::string what) { return fail(ErrorKind::InvalidData, "candidate: " + what); };
  if (f.size() < 8) return bad("fewer than eight fields");

  Candidate c;
  if (!valid_foundation(f[0])) return bad("bad foundation");
  c.foundation = std::string(f[0]);
  auto comp = parse_unsigned<uint16_t>(f[1], std::numeric_limits<uint16_t>::max());
  if (!comp) return bad("bad component");
  c.component = *comp;
  if (!valid_transport(f[2])) return bad("bad transport");
  c.transport = lower_copy(f[2]);
  auto prio = parse_unsigned<uint32_t>(f[3], std::numeric_limits<uint32_t>::max());
  if (!prio) return bad("bad priority");
  c.priority = *prio;
  if (!valid_address(f[4])) return bad("bad address");
  c.address = std::string(f[4]);
  auto port = parse_unsigned<uint16_t>(f[5], std::numeric_limits<uint16_t>::max());
  if (!port) return bad("bad port");
  c.port = *port;
  if (!iequals(f[6], "typ")) return bad("no \"typ\" in the seventh field");
  auto type = parse_type(f[7]);
  if (!type) return bad("bad candidate type");
  c.type = *type;

  size_t i = 8;
  if (i < f.size() && iequals(f[i], "raddr")) {
    if (f.size() < i + 4) return bad("raddr needs twelve fields");
    if (!valid_address(f[i + 1])) return bad("bad related address");
    if (!iequals(f[i + 2], "rport")) return bad("no \"rport\" after the related address");
    auto rport = parse_unsigned<uint16_t>(f[i + 3], std::numeric_limits<uint16_t>::max());
    if (!rport) return bad("bad related port");
    c.related_address = std::string(f[i + 1]);
    c.related_port = *rport;
    i += 4;
  }
  if (i < f.size() && iequals(f[i], "tcptype")) {
    if (f.size() < i + 2) return bad("tcptype needs a value");
    const std::string t = lower_copy(f[i + 1]);
    if (t != "active" && t != "passive" && t != "so") return bad("bad tcptype");
    c.tcp_type = t;
    i += 2;
  }
  // Extensions: name-value pairs, not kept.
  if ((f.size() - i) % 2 != 0) return bad("extension without a value");
  for (; i < f.size(); i += 2) {
    if (iequals(f[i], "raddr") || iequals(f[i], "rport") || iequals(f[i], "tcptype") || iequals(f[i], "typ"))
      return bad("\"" + std::string(f[i]) + "\" out of place");
  }
  return c;
}

std::string format_candidate(const Candidate& c) {
  std::string s = c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                  std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " +
                  std::string(candidate_type_name(c.type));
  if (c.related_address && c.related_port) {
    s += " raddr " + *c.related_address + " rport " + std::to_string(*c.related_port);
  }
  if (c.tcp_type) s += " tcptype " + *c.tcp_type;
  return s;
}

}  // namespace vorna::nat
