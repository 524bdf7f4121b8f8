/*
 * Turns the command line into an Options value, or into one InvalidInput error that names the
 * first problem found. parse_command_line settles the mode first, then walks the options from left
 * to right, handing list values to parse_suites and parse_groups and addresses to parse_endpoint.
 * Rules that join several options are checked after the walk, so options may come in whatever
 * order. The strings kept in Options are copies, while the helpers work on views into the caller's
 * arguments. The usage text repeats the limits, names and exit statuses as prose and has to be
 * changed together with the code.
 */
#include "vorna/tlstool/options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vorna/base/hex.hpp"

namespace vorna::tlstool {

namespace tls = transport::tls;

namespace {

// The cast matters: std::tolower is undefined for a negative value other than EOF, which a plain
// char above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty items are kept, so callers can refuse them: "a,,b" gives "a", "" and "b", "a," gives "a"
// and "", and an empty list gives one empty item. Nothing is trimmed, so a space after a comma
// stays part of the item. The views are valid as long as the text behind list is.
std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

// Accepts 0x or 0X and one to four hex digits, so "0x1" and "0xFE65" pass while "0x" and "0x10000"
// fail on length. Nullopt means "not a code", and parse_names then tries the item as a name.
std::optional<uint16_t> hex_code(std::string_view s) {
  if (s.size() < 3 || s.size() > 6 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  unsigned v = 0;
  // from_chars takes no 0x prefix, so parsing starts after it. It stops quietly at the first
  // character that is no digit, which is why p must have reached the end: "0x13G1" stops at G and
  // is refused.
  auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 0xFFFF) return std::nullopt;
  return uint16_t(v);
}

struct Name {
  const char* text;
  uint16_t code;
};

// The text must be in lower case, because parse_names lowers the item before it compares. Two rows
// with one code are a full name and its short form.
constexpr Name kSuites[] = {
    {"tls_aes_128_gcm_sha256", tls::suite::kAes128GcmSha256},
    {"aes128", tls::suite::kAes128GcmSha256},
    {"tls_aes_256_gcm_sha384", tls::suite::kAes256GcmSha384},
    {"aes256", tls::suite::kAes256GcmSha384},
    {"tls_chacha20_poly1305_sha256", tls::suite::kChacha20Poly1305Sha256},
    {"chacha20", tls::suite::kChacha20Poly1305Sha256},
};

constexpr Name kGroups[] = {
    {"x25519mlkem768", tls::group::kX25519MlKem768},
    {"x25519", tls::group::kX25519},
    {"secp256r1", tls::group::kSecp256r1},
    {"p-256", tls::group::kSecp256r1},
    {"secp384r1", tls::group::kSecp384r1},
    {"p-384", tls::group::kSecp384r1},
};

// Turns a list into codes in the order given, which is the order of preference. A hex code is
// taken as it is, without having to be in the table, so a number with no name here can still be
// requested. The first bad item ends the parse, and what is used in the error text to say which
// kind of list failed.
template <size_t N>
Result<std::vector<uint16_t>> parse_names(std::string_view list, const Name (&table)[N], const char* what) {
  std::vector<uint16_t> out;
  for (std::string_view item : split(list)) {
    std::optional<uint16_t> code = hex_code(item);
    const std::string l = lower(item);
    for (const Name& n : table)
      if (!code && l == n.text) code = n.code;
    // An empty item ends here too: "aes128," is refused as an unknown cipher suite ''.
    if (!code) return fail(ErrorKind::InvalidInput, std::string("unknown ") + what + " '" + std::string(item) + "'");
    // Duplicates are found by code and not by spelling, so "aes128,TLS_AES_128_GCM_SHA256" is
    // refused although the two texts differ.
    if (std::find(out.begin(), out.end(), *code) != out.end())
      return fail(ErrorKind::InvalidInput, std::string(what) + " '" + std::string(item) + "' listed twice");
    out.push_back(*code);
  }
  return out;
}

// "host:port", "[v6]:port" or ":port".
Result<void> parse_endpoint(std::string_view text, Options& o) {
  // The last colon is the separator, because a bracketed IPv6 address has colons of its own:
  // "[::1]:443" splits into "[::1]" and "443", and the brackets are then taken off to leave "::1".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(ErrorKind::InvalidInput, "address '" + std::string(text) + "' has no port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Port 0 passes; for a server it asks the system for a free port. A number too large for
  // unsigned is caught by ec, one from 65536 upwards by the range check, and trailing text such as
  // "443x" by p.
  if (port.empty() || ec != std::errc{} || p != port.data() + port.size() || v > 65535)
    return fail(ErrorKind::InvalidInput, "bad port in '" + std::string(text) + "'");
  // With ":8443" the host is empty and the value already in o.host stays. Options is written after
  // the last check, so a refused address changes nothing in it.
  if (!host.empty()) o.host = std::string(host);
  o.port = uint16_t(v);
  return {};
}

}  // namespace

Result<std::vector<uint16_t>> parse_suites(std::string_view list) { return parse_names(list, kSuites, "cipher suite"); }
Result<std::vector<uint16_t>> parse_groups(std::string_view list) { return parse_names(list, kGroups, "group"); }

// Expects the arguments without the program name, since args[0] has to be the mode or a help flag.
// When one of the list or text options is repeated, the last value wins, except for --alpn, which
// adds to the protocols already collected.
Result<Options> parse_command_line(const std::vector<std::string_view>& args) {
  Options o;
  if (args.empty()) return fail(ErrorKind::InvalidInput, "missing mode: client or server");
  size_t i = 0;
  if (args[0] == "--help" || args[0] == "-h") {
    o.help = true;
    return o;
  }
  if (args[0] == "client") {
    o.role = tls::Role::Client;
  } else if (args[0] == "server") {
    o.role = tls::Role::Server;
  } else {
    return fail(ErrorKind::InvalidInput, "unknown mode '" + std::string(args[0]) + "' (client or server)");
  }
  // Records that an address was given. The host alone could not tell, because ":443" is valid and
  // leaves o.host as it was.
  bool have_address = false;
  for (i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // it again as an option. The next argument is taken whatever it looks like: "--sni --stdio"
    // sets the name to "--stdio".
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return fail(ErrorKind::InvalidInput, std::string(a) + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--connect" || a == "--listen") {
      // The two sides differ exactly when option and mode do not match: --connect in server mode
      // compares true with false, --listen in client mode false with true. The mode is already
      // known here, as it has to come first.
      if ((a == "--connect") != (o.role == tls::Role::Client))
        return fail(ErrorKind::InvalidInput, std::string(a) + " does not fit this mode");
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (auto r = parse_endpoint(*v, o); !r) return tl::unexpected(r.error());
      have_address = true;
    } else if (a == "--suites") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      auto s = parse_suites(*v);
      if (!s) return tl::unexpected(s.error());
      o.suites = std::move(*s);
    } else if (a == "--groups") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      auto g = parse_groups(*v);
      if (!g) return tl::unexpected(g.error());
      o.groups = std::move(*g);
    } else if (a == "--alpn") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      for (std::string_view p : split(*v)) {
        // ALPN carries the length of a protocol name in one byte and allows no empty name, hence 1
        // to 255 bytes.
        if (p.empty() || p.size() > 255) return fail(ErrorKind::InvalidInput, "bad ALPN protocol '" + std::string(p) + "'");
        o.alpn.emplace_back(p);
      }
    } else if (a == "--sni") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      o.sni = std::string(*v);
    } else if (a == "--server-preference") {
      o.server_preference = true;
    } else if (a == "--cert") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      o.cert_file = std::string(*v);
    } else if (a == "--key") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      o.key_file = std::string(*v);
    } else if (a == "--hybrid") {
      o.hybrid = true;
    } else if (a == "--pin") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      // The pin is stored in lower case because check_pin compares it as text with the fingerprint
      // from to_hex. 64 digits are the 32 bytes of a SHA-256 value.
      const std::string p = lower(*v);
      if (p.size() != 64 || !from_hex(p)) return fail(ErrorKind::InvalidInput, "--pin needs 64 hex digits");
      o.pin = p;
    } else if (a == "--require-client-cert") {
      o.require_client_cert = true;
    } else if (a == "--handshake-ms") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      unsigned long ms = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
      // The whole value must be a number, so "300ms" is refused because parsing stops at the m.
      // The upper limit is one hour.
      if (v->empty() || ec != std::errc{} || p != v->data() + v->size() || ms < 1 || ms > 3600000)
        return fail(ErrorKind::InvalidInput, "--handshake-ms needs a number of milliseconds, 1 to 3600000");
      o.handshake_limit = std::chrono::milliseconds(ms);
    } else if (a == "--export-label") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      o.export_label = std::string(*v);
    } else if (a == "--stdio") {
      o.stdio = true;
    } else {
      return fail(ErrorKind::InvalidInput, "unknown option '" + std::string(a) + "'");
    }
  }
  // Help returns before the rules below, so "client --help" works without --connect. An unknown
  // option or bad value next to it has still been reported by the loop.
  if (o.help) return o;
  if (o.role == tls::Role::Client && !have_address) return fail(ErrorKind::InvalidInput, "client needs --connect HOST:PORT");
  if (o.cert_file.empty() != o.key_file.empty()) return fail(ErrorKind::InvalidInput, "--cert and --key go together");
  // Testing cert_file is enough, because the check above has made sure that certificate and key
  // are both given or both absent.
  if (o.hybrid && !o.cert_file.empty())
    return fail(ErrorKind::InvalidInput, "--hybrid uses a fresh session certificate; drop --cert/--key");
  if (o.require_client_cert && o.role != tls::Role::Server)
    return fail(ErrorKind::InvalidInput, "--require-client-cert is a server option");
  if (o.server_preference && o.role != tls::Role::Server)
    return fail(ErrorKind::InvalidInput, "--server-preference is a server option");
  if (!o.sni.empty() && o.role != tls::Role::Client) return fail(ErrorKind::InvalidInput, "--sni is a client option");
  return o;
}

// The text is a raw string literal, which ends at the first closing parenthesis directly followed
// by a double quote, so that pair must not appear inside it.
std::string usage_text() {
  return R"(vorna-tls: the TLS 1.3 engine as a client or server over TCP.

Usage:
  vorna-tls client --connect HOST:PORT [options]
  vorna-tls server [--listen HOST:PORT] [options]

After the handshake it prints the negotiated suite, group and ALPN protocol, the SHA-256
fingerprint of the peer's certificate and a 32-byte exporter value (in the style of
`openssl s_client -keymatexport`), then sends close_notify, or with --stdio copies stdin to
the peer and the peer's data to stdout (without --stdio the peer's data is not shown; the
server name a client sent is shown cleaned of control characters). The end of stdin sends close_notify; the peer's
close_notify ends only its direction (stdin is still sent to its end); the tool exits when
both have ended, or 3 s after the peer fell silent following ours. The server takes one
connection. Both roles print their own certificate's fingerprint first ("Certificate
SHA-256: ..."); the server prints "Listening on HOST:PORT" when it is ready.

Options:
  --connect HOST:PORT     client: the server to connect to
  --listen HOST:PORT      server: the address to listen on (default 127.0.0.1:0, a free port)
  --suites LIST           cipher suites in order of preference, comma-separated:
                          TLS_AES_128_GCM_SHA256 (aes128), TLS_AES_256_GCM_SHA384 (aes256),
                          TLS_CHACHA20_POLY1305_SHA256 (chacha20), or 0xNNNN
  --groups LIST           key-exchange groups in order: X25519MLKEM768, x25519,
                          secp256r1 (P-256), secp384r1 (P-384), or 0xNNNN
  --alpn LIST             ALPN protocols, comma-separated
  --sni NAME              client: the server name to send (an IP literal sends none)
  --server-preference     server: choose the suite by its own order
  --cert FILE --key FILE  a PEM certificate and its PEM private key (P-256, P-384, Ed25519 or
                          RSA); without them a fresh self-signed session certificate is made
  --hybrid                sign with the fresh session certificate's hybrid ECDSA P-256 +
                          ML-DSA-65 key (scheme 0xFE65) and accept only that scheme from the peer
  --pin HEX               accept only the peer certificate whose DER has this SHA-256
                          (64 hex digits); without it any certificate is accepted and its
                          fingerprint printed. A server with a pin asks for a client
                          certificate and refuses a client without one
  --require-client-cert   server: ask for a client certificate and refuse a client without one
  --handshake-ms N        give up a handshake not finished N ms after the TCP connection was
                          made (default 10000)
  --export-label LABEL    the exporter label (default EXPORTER-vorna-tool; empty context)
  --stdio                 after the handshake, copy stdin to the peer and the peer to stdout
  --help                  this text

Exit status: 0 after a clean end, 1 when the connection or handshake fails, the handshake
takes too long or the peer ends the connection with an alert, 2 for a bad command line.
)";
}

}  // namespace vorna::tlstool
