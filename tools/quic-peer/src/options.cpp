/*
 * Turns the command line into an Options value, or into an error that names the offending
 * argument, and supplies the help text. The first argument picks server or client; after that,
 * parse_command_line walks the rest once and hands values to small helpers that check lists,
 * numbers, pins and endpoints. Options of the other mode are refused as they are met, while rules
 * that span several options wait until the walk is over. Nothing is opened or looked up here: file
 * names and hosts are stored as text.
 */
#include "vorna/quic_peer/options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <limits>

#include "vorna/base/hex.hpp"

namespace vorna::quic_peer {

namespace {

std::string lower(std::string_view s) {
  std::string out;
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  std::ranges::transform(s, std::back_inserter(out), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

// The items of a comma-separated list, empty ones included.
std::vector<std::string_view> items(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The index runs one past the end so that the last item is closed without a comma. "a,,b" gives
  // "a", "" and "b", and an empty list gives one empty item, which the callers then refuse.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',') continue;
    out.push_back(list.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// These lists decide which mode an option belongs to. A new option for one mode must be added here
// as well as to the parser, or the other mode would accept it and fill in options it does not use.
constexpr std::string_view kServerOnly[] = {"--listen", "--port", "--cert", "--key", "--key-type", "--client-pin", "--once"};
constexpr std::string_view kClientOnly[] = {"--connect", "--sni", "--pin", "--client-cert", "--client-key", "--bytes",
                                            "--streams", "--uni", "--datagram", "--close-code", "--close-reason", "--timeout"};

// text must be in lower case, because keywords compares it with a lowered item.
struct Name {
  const char* text;
  const char* keyword;  // GnuTLS priority keyword
};

// Several spellings may share a keyword. Repeats are detected by keyword, so these aliases count
// as the same group.
constexpr Name kGroups[] = {
    {"x25519", "GROUP-X25519"},       {"x448", "GROUP-X448"},
    {"secp256r1", "GROUP-SECP256R1"}, {"p-256", "GROUP-SECP256R1"},
    {"secp384r1", "GROUP-SECP384R1"}, {"p-384", "GROUP-SECP384R1"},
    {"secp521r1", "GROUP-SECP521R1"}, {"p-521", "GROUP-SECP521R1"},
};

constexpr Name kCiphers[] = {
    {"tls_aes_128_gcm_sha256", "AES-128-GCM"},
    {"aes128", "AES-128-GCM"},
    {"tls_aes_256_gcm_sha384", "AES-256-GCM"},
    {"aes256", "AES-256-GCM"},
    {"tls_chacha20_poly1305_sha256", "CHACHA20-POLY1305"},
    {"chacha20", "CHACHA20-POLY1305"},
    {"tls_aes_128_ccm_sha256", "AES-128-CCM"},
};

// Maps each item to its priority keyword and keeps the order given, since that order is the
// preference. The table size is deduced from the argument, and what is the noun used in error
// messages.
template <size_t N>
Result<std::vector<std::string>> keywords(std::string_view list, const Name (&table)[N], const char* what) {
  std::vector<std::string> out;
  for (std::string_view item : items(list)) {
    const std::string l = lower(item);
    auto it = std::find_if(std::begin(table), std::end(table), [&](const Name& n) { return l == n.text; });
    if (it == std::end(table)) return fail(ErrorKind::InvalidInput, std::string("unknown ") + what + " '" + std::string(item) + "'");
    // The keyword is compared and not the spelling, so "p-256,secp256r1" is refused as a repeat.
    if (std::find(out.begin(), out.end(), it->keyword) != out.end())
      return fail(ErrorKind::InvalidInput, std::string(what) + " '" + std::string(item) + "' listed twice");
    out.emplace_back(it->keyword);
  }
  return out;
}

// Reads a decimal number with an optional k, m or g suffix in powers of 1024: "64k" becomes 64 and
// scale 1024, so 65536. max applies to the scaled result.
Result<uint64_t> number(std::string_view text, std::string_view option, uint64_t max) {
  uint64_t scale = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (std::tolower(static_cast<unsigned char>(digits.back()))) {
      case 'k': scale = uint64_t(1) << 10; break;
      case 'm': scale = uint64_t(1) << 20; break;
      case 'g': scale = uint64_t(1) << 30; break;
      default: break;
    }
    // A suffix alone, such as "k", leaves no digits and is refused below.
    if (scale != 1) digits.remove_suffix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars takes neither a plus sign nor leading spaces, nor a minus for an unsigned type, and
  // the test of p refuses trailing text such as "12x". Dividing max instead of multiplying v keeps
  // the check free of overflow: for a max of 65535, "63k" passes as 64512, but "64k" fails because
  // 64 is above 65535 / 1024 = 63.
  if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size() || v > max / scale)
    return fail(ErrorKind::InvalidInput, "bad value '" + std::string(text) + "' for " + std::string(option));
  return v * scale;
}

// Checks for 64 hex digits, the length of a SHA-256 in hex. Upper case is accepted, and the
// lower-case form is what gets stored.
Result<std::string> pin_value(std::string_view text, std::string_view option) {
  std::string p = lower(text);
  if (p.size() != 64 || !from_hex(p)) return fail(ErrorKind::InvalidInput, std::string(option) + " needs 64 hex digits");
  return p;
}

// "host:port", "[v6]:port".
Result<void> parse_endpoint(std::string_view text, ClientOptions& o) {
  // The last colon is the separator, since an IPv6 address has colons of its own. "[::1]:4433"
  // splits into "[::1]" and "4433", and the brackets are then removed to leave "::1".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return fail(ErrorKind::InvalidInput, "--connect needs HOST:PORT, not '" + std::string(text) + "'");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = number(text.substr(colon + 1), "--connect", 65535);
  // A client needs a real port, so 0 is refused here although --port allows it. The message from
  // number is replaced by one that shows the whole endpoint.
  if (!port || *port == 0) return fail(ErrorKind::InvalidInput, "bad port in '" + std::string(text) + "'");
  // o is changed only after both parts have passed, so an error leaves it as it was.
  o.host = std::string(host);
  o.port = uint16_t(*port);
  return {};
}

}  // namespace

// Expects the arguments without the program name, mode first. A single-valued option given twice
// keeps its last value, and the first error ends the parse.
Result<Options> parse_command_line(const std::vector<std::string_view>& args) {
  Options o;
  if (args.empty()) return fail(ErrorKind::InvalidInput, "missing mode: server or client");
  if (args[0] == "--help" || args[0] == "-h") {
    o.help = true;
    return o;
  }
  if (args[0] == "server") {
    o.mode = Mode::Server;
  } else if (args[0] == "client") {
    o.mode = Mode::Client;
  } else {
    return fail(ErrorKind::InvalidInput, "unknown mode '" + std::string(args[0]) + "' (server or client)");
  }
  const bool server = o.mode == Mode::Server;
  // Refers to the shared part of the chosen mode's options inside o, so the common options below
  // need no branch on the mode. The other mode keeps its defaults.
  Common& common = server ? static_cast<Common&>(o.server) : static_cast<Common&>(o.client);
  ServerOptions& s = o.server;
  ClientOptions& c = o.client;
  bool have_connect = false;

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read it as an
    // option. It is taken whatever it looks like: "--sni --pin" sets the name to "--pin".
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return fail(ErrorKind::InvalidInput, std::string(a) + " needs a value");
      return args[++i];
    };
    // Checking the mode first means that the branches below need not, and that a misplaced option
    // gets a clear message before its value is consumed.
    if (!server && std::ranges::find(kServerOnly, a) != std::end(kServerOnly))
      return fail(ErrorKind::InvalidInput, std::string(a) + " is a server option");
    if (server && std::ranges::find(kClientOnly, a) != std::end(kClientOnly))
      return fail(ErrorKind::InvalidInput, std::string(a) + " is a client option");
    if (a == "--help" || a == "-h") {
      // The walk goes on after this, so a wrong option later in the line is still reported instead
      // of the help.
      o.help = true;
    } else if (a == "--alpn") {
      auto v = VORNA_TRY(value());
      // A list given by the user replaces the default one and does not add to it. A second --alpn
      // likewise replaces the first.
      common.alpn.clear();
      for (std::string_view p : items(v)) {
        // GnuTLS keeps at most 8 protocols of at most 32 bytes.
        if (p.empty() || p.size() > 32) return fail(ErrorKind::InvalidInput, "bad ALPN protocol '" + std::string(p) + "' (1 to 32 bytes)");
        common.alpn.emplace_back(p);
      }
      // Counted after the list is complete; a bad length in an item is reported before this.
      if (common.alpn.size() > 8) return fail(ErrorKind::InvalidInput, "--alpn takes at most 8 protocols");
    } else if (a == "--groups") {
      common.groups = VORNA_TRY(keywords(VORNA_TRY(value()), kGroups, "group"));
    } else if (a == "--ciphers") {
      common.ciphers = VORNA_TRY(keywords(VORNA_TRY(value()), kCiphers, "cipher suite"));
    } else if (a == "--cc") {
      // The name is lowered before it is compared, so "BBR" and "bbr" mean the same.
      const std::string v = lower(VORNA_TRY(value()));
      if (v == "cubic") common.cc = CongestionControl::Cubic;
      else if (v == "reno") common.cc = CongestionControl::Reno;
      else if (v == "bbr") common.cc = CongestionControl::Bbr;
      else if (v == "bbr2") common.cc = CongestionControl::Bbr2;
      else return fail(ErrorKind::InvalidInput, "unknown congestion controller '" + v + "' (cubic, reno, bbr, bbr2)");
    } else if (a == "--verbose" || a == "-v") {
      common.verbose = true;
    } else if (a == "--listen") {
      s.listen = std::string(VORNA_TRY(value()));
      // Brackets around an IPv6 address are optional, so "[::1]" is stored as "::1".
      if (s.listen.size() >= 2 && s.listen.front() == '[' && s.listen.back() == ']')
        s.listen = s.listen.substr(1, s.listen.size() - 2);
    } else if (a == "--port") {
      // The limit of 65535 is what makes the narrowing to 16 bits lossless. 0 passes and asks for
      // a free port.
      s.port = uint16_t(VORNA_TRY(number(VORNA_TRY(value()), a, 65535)));
    } else if (a == "--cert") {
      s.cert_file = std::string(VORNA_TRY(value()));
    } else if (a == "--key") {
      s.key_file = std::string(VORNA_TRY(value()));
    } else if (a == "--key-type") {
      const std::string v = lower(VORNA_TRY(value()));
      if (v == "p256" || v == "p-256" || v == "ecdsa") s.key_type = KeyType::P256;
      else if (v == "ed25519") s.key_type = KeyType::Ed25519;
      else return fail(ErrorKind::InvalidInput, "unknown key type '" + v + "' (p256, ed25519)");
    } else if (a == "--client-pin") {
      s.client_pin = VORNA_TRY(pin_value(VORNA_TRY(value()), a));
    } else if (a == "--once") {
      s.once = true;
    } else if (a == "--connect") {
      VORNA_TRY(parse_endpoint(VORNA_TRY(value()), c));
      // Noted separately so that the check after the loop tests whether the option was given and
      // not what the host contains.
      have_connect = true;
    } else if (a == "--sni") {
      c.sni = std::string(VORNA_TRY(value()));
    } else if (a == "--pin") {
      c.pin = VORNA_TRY(pin_value(VORNA_TRY(value()), a));
    } else if (a == "--client-cert") {
      c.client_cert_file = std::string(VORNA_TRY(value()));
    } else if (a == "--client-key") {
      c.client_key_file = std::string(VORNA_TRY(value()));
    } else if (a == "--bytes") {
      // The cap of 2^50 also bounds suffixed values: with g, at most 1048576 is accepted, because
      // 2^50 / 2^30 = 2^20.
      c.bytes = VORNA_TRY(number(VORNA_TRY(value()), a, uint64_t(1) << 50));
    } else if (a == "--streams") {
      // A limit of 10000 fits any unsigned type, so the cast loses nothing. --uni works the same
      // way.
      c.streams = unsigned(VORNA_TRY(number(VORNA_TRY(value()), a, 10000)));
    } else if (a == "--uni") {
      c.uni = unsigned(VORNA_TRY(number(VORNA_TRY(value()), a, 10000)));
    } else if (a == "--datagram") {
      c.datagram = size_t(VORNA_TRY(number(VORNA_TRY(value()), a, kMaxDatagram)));
    } else if (a == "--close-code") {
      // 2^62 - 1 is the largest value a QUIC variable-length integer can carry, and application
      // error codes are sent as such.
      c.close_code = VORNA_TRY(number(VORNA_TRY(value()), a, (uint64_t(1) << 62) - 1));
    } else if (a == "--close-reason") {
      c.close_reason = std::string(VORNA_TRY(value()));
      // size counts bytes, so text outside ASCII reaches the limit with fewer characters.
      if (c.close_reason.size() > 1000) return fail(ErrorKind::InvalidInput, "--close-reason is longer than 1000 bytes");
    } else if (a == "--timeout") {
      c.timeout_s = unsigned(VORNA_TRY(number(VORNA_TRY(value()), a, 86400)));
      // number has no lower bound, so 0 has to be refused here. The upper limit of 86400 is one
      // day.
      if (c.timeout_s == 0) return fail(ErrorKind::InvalidInput, "--timeout needs at least 1 second");
    } else {
      return fail(ErrorKind::InvalidInput, "unknown option '" + std::string(a) + "'");
    }
  }
  // Help comes before the checks on combinations, so "client --help" works without --connect.
  if (o.help) return o;
  if (server) {
    // The test is true when exactly one of the two is missing. Both absent is valid, and so are
    // both present, in either order on the command line, which is why it waits until the loop is
    // done.
    if (s.cert_file.empty() != s.key_file.empty()) return fail(ErrorKind::InvalidInput, "--cert and --key go together");
  } else {
    if (!have_connect) return fail(ErrorKind::InvalidInput, "client needs --connect HOST:PORT");
    if (c.client_cert_file.empty() != c.client_key_file.empty())
      return fail(ErrorKind::InvalidInput, "--client-cert and --client-key go together");
  }
  return o;
}

std::string usage_text() {
  // Defaults, limits and accepted names are written out by hand here and are not taken from the
  // tables or the parser, so a change there has to be repeated in this text. The raw string begins
  // right after its opening parenthesis, so the output has no blank first line, and it ends with a
  // line break.
  return R"(vorna-quic-peer: a QUIC v1 peer on ngtcp2 and GnuTLS (TLS 1.3), for interop tests.

Usage:
  vorna-quic-peer server [--listen ADDR] [--port N] [--alpn LIST] [--cert F --key F]
                         [--key-type p256|ed25519] [--client-pin HEX] [--once] [common options]
  vorna-quic-peer client --connect HOST:PORT [--alpn LIST] [--sni NAME] [--pin HEX]
                         [--client-cert F --client-key F] [--bytes N] [--streams K] [--uni K]
                         [--datagram N]
                         [--close-code N] [--close-reason TEXT] [--timeout S] [common options]

Server: prints "listening <port> <cert-sha256-hex>" on stdout, then echoes every bidirectional
stream (bytes, then FIN) and every datagram, counts unidirectional streams. Stderr, one line
each: "handshake <alpn> <group> <cipher>", "uni <stream-id> <bytes>",
"echoed <streams> <bytes> <datagrams>", and how the connection ended: "close app <code> <reason>",
"close transport <code> <reason>", "close idle", "close handshake-timeout" or
"close error <text>".
  --listen ADDR       address to bind (default 127.0.0.1; IPv6 allowed)
  --port N            UDP port (default 0: a free one)
  --alpn LIST         protocols accepted, comma-separated (default vorna/1; up to 8 of 1 to 32
                      bytes); no match fails the handshake
  --cert F --key F    certificate and key (PEM or DER); default a fresh self-signed one
  --key-type T        key of the fresh certificate: p256 (ECDSA, default) or ed25519
  --client-pin HEX    demand a client certificate whose DER has this SHA-256
  --once              exit after the first connection ends (status 0 after an application close)

Client: opens K bidirectional streams, sends N bytes of the test pattern on each with FIN,
checks the echo byte for byte, optionally sends an N-byte datagram and checks its echo, closes
with the application code and prints "ok <bytes> <group> <cipher>"; any failure: a message on
stderr and exit status 1.
  --connect HOST:PORT server address
  --alpn LIST         protocols offered, comma-separated (default vorna/1)
  --sni NAME          server name sent (default vorna)
  --pin HEX           lowercase hex SHA-256 of the server certificate's DER; default: accept any
  --client-cert F --client-key F   present this certificate when asked
  --bytes N           bytes per stream (default 65536; suffixes k, m, g)
  --streams K         bidirectional streams (default 1)
  --uni K             also K unidirectional streams of N bytes each, done once acknowledged
  --datagram N        also echo one datagram of N bytes (1..1150)
  --close-code N      application close code (default 0)
  --close-reason T    application close reason (default empty)
  --timeout S         give up after S seconds (default 30)

Common options:
  --groups LIST       key exchange groups in order (default x25519,secp256r1,secp384r1,secp521r1,x448)
  --ciphers LIST      TLS 1.3 suites in order: aes128, aes256, chacha20 (or their TLS_ names);
                      default GnuTLS's order
  --cc NAME           congestion controller: cubic (default), reno, bbr, bbr2
  --verbose           ngtcp2's debug log on stderr
)";
}

}  // namespace vorna::quic_peer
