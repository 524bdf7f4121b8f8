/*
 * Turns the command line into an Options value, or into an error text that names the offending
 * option. The first argument picks the mode; a loop then handles one option at a time, checking
 * that the mode takes it, fetching its value and parsing it with the small helpers. The first
 * failure ends the parse. Rules that span several options, such as required or mutually exclusive
 * ones, are checked after the loop, when it no longer matters in which order they were given.
 */
#include "vorna/lanes_tool/options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "vorna/base/hex.hpp"

namespace vorna::lanes_tool {

namespace {

// tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both bounds are inclusive. The parse must use up the whole text, so "12x" is refused, as are a
// sign, a leading space and a number too large for 64 bits.
Result<uint64_t> parse_count(std::string_view text, std::string_view what, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v < min || v > max)
    return fail(ErrorKind::InvalidInput, std::string(what) + " needs a whole number from " + std::to_string(min) +
                                             " to " + std::to_string(max) + ", not '" + std::string(text) + "'");
  return v;
}

Result<std::vector<uint8_t>> parse_hex(std::string_view text, size_t bytes, std::string_view what) {
  // The length is compared before decoding, so 32 bytes means exactly 64 digits, neither shorter
  // nor padded.
  auto b = text.size() == 2 * bytes ? from_hex(text) : std::nullopt;
  if (!b)
    return fail(ErrorKind::InvalidInput, std::string(what) + " needs " + std::to_string(2 * bytes) + " hex digits");
  return std::move(*b);
}

}  // namespace

// The suffixes are powers of 1024: "16M" splits into 16 and 1048576 and gives 16777216. Zero is
// accepted; callers that need a lower bound check it themselves.
Result<uint64_t> parse_size(std::string_view text) {
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        scale = uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        scale = uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        scale = uint64_t{1} << 30;
        break;
      default:
        break;
    }
  }
  // A scale of 1 means that no suffix was found. A lone "K" leaves no digits and is refused below.
  const std::string_view digits = scale == 1 ? text : text.substr(0, text.size() - 1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size())
    return fail(ErrorKind::InvalidInput, "bad size '" + std::string(text) + "' (bytes, or a number with K, M or G)");
  // Dividing the limit avoids the overflow that multiplying first would cause. With G the largest
  // number accepted is 17179869183, as one more would reach 2^64.
  if (v > std::numeric_limits<uint64_t>::max() / scale)
    return fail(ErrorKind::InvalidInput, "size '" + std::string(text) + "' is too large");
  return v * scale;
}

Result<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "address '" + std::string(text) + "' has no port");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets "::1:7000" could be an address alone or an address with a port, so it is
    // refused rather than guessed at.
    return fail(ErrorKind::InvalidInput, "write the IPv6 address of '" + std::string(text) + "' in brackets");
  }
  boost::system::error_code ec;
  // make_address reads numeric addresses only and looks up no names, so "localhost:7000" fails
  // here, as does an empty host.
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(ErrorKind::InvalidInput, "'" + std::string(host) + "' is not an IP address");
  // Port 0 is refused, since this endpoint is one to connect to.
  auto port = parse_count(text.substr(colon + 1), "the port of '" + std::string(text) + "'", 1, 65535);
  if (!port) return tl::unexpected(port.error());
  return boost::asio::ip::tcp::endpoint(addr, uint16_t(*port));
}

// args starts with the mode, so the program name must already be removed.
Result<Options> parse_command_line(const std::vector<std::string_view>& args) {
  Options o;
  if (args.empty()) return fail(ErrorKind::InvalidInput, "missing mode: keygen, listen, dial, quic-listen or quic-dial");
  const std::string_view mode = args[0];
  if (mode == "--help" || mode == "-h") return o;
  if (mode == "keygen")
    o.mode = Mode::Keygen;
  else if (mode == "listen")
    o.mode = Mode::Listen;
  else if (mode == "dial")
    o.mode = Mode::Dial;
  else if (mode == "quic-listen")
    o.mode = Mode::QuicListen;
  else if (mode == "quic-dial")
    o.mode = Mode::QuicDial;
  else
    return fail(ErrorKind::InvalidInput,
                "unknown mode '" + std::string(mode) + "' (keygen, listen, dial, quic-listen or quic-dial)");

  // These record that an option was given, which its value can't tell: --port 0 is legal and must
  // still count as given when it is checked against --relay.
  bool have_token = false, have_port = false;
  // value() also advances i, so an option and its value are used up in one round.
  for (size_t i = 1; i < args.size(); ++i) {
    // A copy of the view, so messages still name the option after value() has moved i on to the
    // next argument.
    const std::string_view a = args[i];
    // Which modes take the option: k(eygen), l(isten), d(ial), q (quic-listen), Q (quic-dial).
    auto allowed = [&](std::string_view modes) -> Result<void> {
      const char m = o.mode == Mode::Keygen       ? 'k'
                     : o.mode == Mode::Listen     ? 'l'
                     : o.mode == Mode::Dial       ? 'd'
                     : o.mode == Mode::QuicListen ? 'q'
                                                  : 'Q';
      // Each option lists its modes as letters: "dQ" admits dial and quic-dial, and listen with
      // its 'l' is refused.
      if (modes.find(m) == std::string_view::npos)
        return fail(ErrorKind::InvalidInput, std::string(a) + " is not an option of " + std::string(mode));
      return {};
    };
    // The mode is checked before the value, so an option of another mode is reported as such even
    // when it comes last. The next argument is taken as it stands, even if it begins with dashes.
    // Every call uses up an argument, so an option may call this only once.
    auto value = [&](std::string_view modes) -> Result<std::string_view> {
      if (auto ok = allowed(modes); !ok) return tl::unexpected(ok.error());
      if (i + 1 >= args.size()) return fail(ErrorKind::InvalidInput, std::string(a) + " needs a value");
      return args[++i];
    };
    // Starts out as success. Each branch below replaces it with its own outcome, and the test at
    // the end of the round returns the first error.
    Result<void> step;
    if (a == "--help" || a == "-h") {
      // Help returns at once and skips the checks for required options, but an error in an earlier
      // argument has already been returned.
      o.mode = Mode::Help;
      return o;
    } else if (a == "--out") {
      step = value("k").map([&](std::string_view v) { o.out = std::string(v); });
    } else if (a == "--cert") {
      step = value("ldqQ").map([&](std::string_view v) { o.cert = std::string(v); });
    } else if (a == "--peer-fp") {
      step = value("ldqQ").and_then([&](std::string_view v) {
        // The decoded bytes serve only to validate the text. The fingerprint is kept as lower-case
        // hex, the form that certificate files use.
        return parse_hex(v, 32, "--peer-fp").map([&](const std::vector<uint8_t>&) { o.peer_fp = lower(v); });
      });
    } else if (a == "--token") {
      step = value("ld").and_then([&](std::string_view v) {
        return parse_hex(v, wire::kSessionTokenSize, "--token").map([&](const std::vector<uint8_t>& b) {
          // parse_hex has already fixed the length, so exactly kSessionTokenSize bytes are copied.
          std::copy(b.begin(), b.end(), o.token.begin());
          have_token = true;
        });
      });
    } else if (a == "--port") {
      step = value("lq").and_then([&](std::string_view v) {
        // Unlike in parse_endpoint, 0 is valid here, because a listener may ask for any free port.
        return parse_count(v, "--port", 0, 65535).map([&](uint64_t p) {
          o.port = uint16_t(p);
          have_port = true;
        });
      });
    } else if (a == "--connect" || a == "--relay") {
      // The two options share the parser but not the modes: --connect belongs to the dialling
      // modes, --relay to listen and dial.
      step = value(a == "--connect" ? "dQ" : "ld").and_then([&](std::string_view v) {
        return parse_endpoint(v).map(
            [&](const boost::asio::ip::tcp::endpoint& ep) { (a == "--connect" ? o.connect : o.relay) = ep; });
      });
    } else if (a == "--lanes") {
      step = value("dQ").and_then([&](std::string_view v) {
        return parse_count(v, "--lanes", 1, kMaxLanes).map([&](uint64_t n) { o.lanes = uint32_t(n); });
      });
    } else if (a == "--bytes") {
      step =
          value("dQ").and_then([&](std::string_view v) { return parse_size(v).map([&](uint64_t n) { o.bytes = n; }); });
    } else if (a == "--chunk") {
      step = value("dQ").and_then([&](std::string_view v) {
        return parse_size(v).and_then([&](uint64_t n) -> Result<void> {
          // The range is tested on the 64-bit value, before the cast that would cut off its upper
          // bits. "512K" becomes 524288 and passes; a plain "512" is too small.
          if (n < kMinChunk || n > kMaxChunk)
            return fail(ErrorKind::InvalidInput, "--chunk needs 1K to 16M, not '" + std::string(v) + "'");
          o.chunk = uint32_t(n);
          return {};
        });
      });
    } else if (a == "--bind") {
      step = value("d").and_then([&](std::string_view v) -> Result<void> {
        size_t at = 0;
        // For "eth0,eth1" the first round finds the comma at 4, takes "eth0" and goes on at 5; the
        // second finds none, takes "eth1" and ends. With "eth0," the second round starts at the
        // end of the text, gets an empty name and fails.
        for (;;) {
          const size_t comma = v.find(',', at);
          const std::string_view name =
              v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
          if (name.empty()) return fail(ErrorKind::InvalidInput, "--bind has an empty interface name");
          // Names add up when --bind is repeated, whereas a repeated --lanes or --bytes replaces
          // the earlier value.
          o.bind.emplace_back(name);
          if (comma == std::string_view::npos) return {};
          at = comma + 1;
        }
      });
    } else if (a == "--reverse") {
      // A flag calls allowed() and not value(), which would swallow the next argument.
      step = allowed("dQ").map([&] { o.reverse = true; });
    } else if (a == "--uni") {
      step = value("Q").and_then(
          [&](std::string_view v) { return parse_size(v).map([&](uint64_t n) { o.uni_bytes = n; }); });
    } else if (a == "--datagram") {
      step = value("Q").and_then([&](std::string_view v) {
        return parse_count(v, "--datagram", 1, kMaxToolDatagram).map([&](uint64_t n) { o.datagram = uint32_t(n); });
      });
    } else if (a == "--close-code") {
      step = value("Q").and_then([&](std::string_view v) {
        // 2^62 - 1 is the largest number a QUIC variable-length integer can hold, and the close
        // code travels as one.
        return parse_count(v, "--close-code", 0, (uint64_t{1} << 62) - 1).map([&](uint64_t n) { o.close_code = n; });
      });
    } else if (a == "--close-reason") {
      // Any length is taken here; the 1024-byte limit is applied after the loop.
      step = value("Q").map([&](std::string_view v) { o.close_reason = std::string(v); });
    } else if (a == "--vanish") {
      step = allowed("Q").map([&] { o.vanish = true; });
    } else if (a == "--idle-ms") {
      step = value("qQ").and_then([&](std::string_view v) {
        return parse_count(v, "--idle-ms", 100, 3600000).map([&](uint64_t n) { o.idle = std::chrono::milliseconds(n); });
      });
    } else if (a == "--timeout") {
      step = value("ldqQ").and_then([&](std::string_view v) {
        // The limit is one day. 0 is refused, so running without a limit means leaving the option
        // out.
        return parse_count(v, "--timeout", 1, 86400).map([&](uint64_t s) { o.timeout = std::chrono::seconds(s); });
      });
    } else {
      return fail(ErrorKind::InvalidInput, "unknown option '" + std::string(a) + "'");
    }
    if (!step) return tl::unexpected(step.error());
  }

  auto need = [](bool ok, const char* text) -> Result<void> {
    if (!ok) return fail(ErrorKind::InvalidInput, text);
    return {};
  };
  // Holds the first broken rule; and_then skips the later ones, so the user sees one message at a
  // time.
  Result<void> check;
  switch (o.mode) {
    case Mode::Keygen:
      check = need(!o.out.empty(), "keygen needs --out FILE");
      break;
    case Mode::Listen:
      // Neither option is needed, but --port 0 together with --relay is refused too, because the
      // flag counts and not the number.
      check = need(!have_port || !o.relay, "--port and --relay exclude each other");
      break;
    case Mode::Dial:
      // The two has_value results differ only when exactly one option was given, so this refuses
      // both together as well as neither.
      check = need(o.connect.has_value() != o.relay.has_value(), "dial needs exactly one of --connect and --relay")
                  .and_then([&] { return need(o.bind.empty() || !o.relay, "--bind does not apply with --relay"); });
      break;
    case Mode::QuicListen:
      break;
    case Mode::QuicDial:
      check = need(o.connect.has_value(), "quic-dial needs --connect HOST:PORT")
                  .and_then([&] { return need(o.close_reason.size() <= 1024, "--close-reason takes at most 1024 bytes"); });
      break;
    case Mode::Help:
      break;
  }
  // These rules apply to every mode that connects. They run only if the mode's own check passed,
  // so they can't replace its message.
  if (check && o.mode != Mode::Keygen) {
    check = need(!o.cert.empty(), "--cert FILE is missing")
                .and_then([&] { return need(!o.peer_fp.empty(), "--peer-fp HEX is missing"); })
                .and_then([&] {
                  // The token is required for listen and dial alone; the QUIC modes don't accept
                  // the option at all.
                  const bool lanes = o.mode == Mode::Listen || o.mode == Mode::Dial;
                  return need(have_token || !lanes, "--token HEX64 is missing");
                });
  }
  if (!check) return tl::unexpected(check.error());
  return o;
}

// The limits and defaults in this text are written by hand, so a change to a range in
// parse_command_line, or to a constant it uses, has to be repeated here.
std::string usage_text() {
  return R"(vorna-lanes: moves test data over the TLS-over-TCP lanes between two processes.

Usage:
  vorna-lanes keygen --out FILE
  vorna-lanes listen --cert FILE --peer-fp HEX --token HEX64 [--port P | --relay HOST:PORT]
                     [--timeout S]
  vorna-lanes dial   --cert FILE --peer-fp HEX --token HEX64 (--connect HOST:PORT | --relay HOST:PORT)
                     [--lanes N] [--bytes B] [--chunk C] [--bind IF[,IF...]] [--reverse] [--timeout S]
  vorna-lanes quic-listen --cert FILE --peer-fp HEX [--port P] [--idle-ms T] [--timeout S]
  vorna-lanes quic-dial   --cert FILE --peer-fp HEX --connect HOST:PORT [--lanes N] [--bytes B]
                          [--chunk C] [--reverse] [--uni B] [--datagram N] [--close-code C]
                          [--close-reason TEXT] [--vanish] [--idle-ms T] [--timeout S]

keygen writes a fresh session certificate (certificate, key and ML-DSA seed; mode 0600) and
prints its fingerprint. Both sides pin each other: each needs the other's fingerprint.

listen waits for one dialler, directly on port P (0 or none: a free port; it prints
"listening PORT") or parked at the rendezvous relay, serves its test and exits: it checks every
chunk the dialler sends (BLAKE3 and content) and reports what arrived on the control stream.

dial opens the control stream and N data lanes, sends B bytes on every lane (with --reverse the
listener sends B bytes back on every lane at the same time) in chunk frames, checks what comes
back and the listener's report, and prints
  ok lanes=N bytes=TOTAL seconds=S goodput_mbit=M
followed by one "link LABEL bytes=N" line per bonded interface.

quic-listen and quic-dial run the same test over one QUIC connection on UDP port P: the control
stream and N data streams of the connection. Both print "exporter HEX", the connection's keying
material (equal on both ends). quic-dial can also send B bytes on a unidirectional stream
(both print "uni bytes=B blake3=HEX"; the dialler then finishes it a second time and prints the
error as "uni after-end ERROR"), one datagram of N bytes that the listener echoes ("datagram echoed
bytes=N"), and closes with the application code C and reason TEXT, which the listener prints as
"closed code=C reason=TEXT". With --vanish the dialler exits without closing; the listener then
ends by its idle time-out and prints "closed idle".

Options:
  --out FILE            keygen: the certificate file to write
  --cert FILE           this side's certificate file (from keygen)
  --peer-fp HEX         the peer's certificate fingerprint (64 hex digits)
  --token HEX64         the session token both sides share (64 hex digits)
  --port P              listen: the TCP port, quic-listen: the UDP port (default 0, a free one)
  --connect HOST:PORT   dial, quic-dial: the listener's address
  --relay HOST:PORT     the rendezvous relay (listen parks there, dial goes through it)
  --lanes N             dial: data lanes, 1 to 64 (default 1)
  --bytes B             dial: bytes per lane and direction, K/M/G allowed (default 16M)
  --chunk C             dial: payload bytes per chunk frame, 1K to 16M (default 1M)
  --bind IF[,IF...]     dial: bind and pin the lanes to these interfaces, in round robin
                        (the control stream takes the first)
  --reverse             dial: the listener also sends B bytes per lane
  --uni B               quic-dial: bytes on one unidirectional stream (default none)
  --datagram N          quic-dial: one datagram of N bytes, 1 to 1150, echoed by the listener
  --close-code C        quic-dial: the application close code (default 0)
  --close-reason TEXT   quic-dial: the close reason, at most 1024 bytes (default empty)
  --vanish              quic-dial: exit without closing the connection
  --idle-ms T           quic-listen, quic-dial: this side's idle time-out in ms, 100 to 3600000
                        (default 60000; the connection takes the shorter of the two)
  --timeout S           give up after S seconds (default: no limit)
  --help                this text

Exit status: 0 when every byte arrived intact, 1 on any failure (with a message on stderr),
2 for a bad command line.
)";
}

}  // namespace vorna::lanes_tool
