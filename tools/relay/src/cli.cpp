/*
 * Turns the program's arguments into a CliConfig and supplies the help text. parse_command_line
 * starts from the defaults, walks the arguments once from left to right and stops at the first
 * error, so a repeated option takes its last value. Numbers go through parse_uint, mostly by way
 * of two local helpers that add the range checks and write straight into the config. Nothing is
 * printed or opened here: main decides what to do with the error or the help flag.
 */
#include "vorna/relay/cli.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace vorna::relay {

namespace {

// Accepts plain decimal digits filling the whole string, up to max. from_chars takes no blanks or
// plus sign, and no minus for an unsigned type; "12x" fails because p stops at the x, and a number
// too large for v fails through ec.
std::optional<unsigned long long> parse_uint(std::string_view s, unsigned long long max) {
  unsigned long long v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

// The defaults in this text are written by hand; the real ones are in RelayOptions, and the port's
// in parse_command_line, so a change must be made in both places.
std::string usage_text() {
  return R"(usage: vorna-relay [options]

Rendezvous relay: joins a dialling connection to a listening connection parked with the
same session token (38-byte "VRNR" preamble) and forwards bytes unchanged both ways.

  --listen ADDR              IP address to listen on (default: dual-stack [::], else 0.0.0.0)
  --port N                   TCP port (default 7171; 0 picks a free one)
  --unmatched hold|close     dialler without a parked listener: hold it or close it (hold)
  --hold-ms N                how long a dialler is held (35000)
  --park-close-ms N          close parked listeners unpaired after N ms (0 = never, default)
  --preamble-ms N            time limit for the preamble (10000)
  --idle-ms N                close a joined pair idle this long (900000; 0 = never)
  --max-parked-per-token N   parked listeners per token (64)
  --max-parked N             parked listeners in total (4096)
  --max-held-per-token N     held diallers per token (64)
  --max-held N               held diallers in total (1024)
  --max-pending N            connections still in their preamble (1024)
  --max-connections N        open client connections (16384)
  --max-parked-per-source N  parked listeners of one source address (256)
  --max-held-per-source N    held diallers of one source address (64)
  --max-pending-per-source N connections of one source still in their preamble (64)
  --max-connections-per-source N
                             open client connections of one source address (1024)
                             (a source: an IPv4 address, or an IPv6 /64 prefix)
  --buffer-kib N             forwarding buffer per direction in KiB (256)
  --buffer-budget-mib N      all such buffers together, in MiB; beyond it 16 KiB ones (256)
  --sockbuf BYTES            SO_RCVBUF/SO_SNDBUF of client sockets (0 = kernel tuning, default)
  --workers N                worker threads (0 = one per processor, default)
  --quiet                    no pairing lines
  --verbose                  also log refused and closed connections
  -h, --help                 this text

Logs one "[relay]" line per pairing on stderr; SIGINT or SIGTERM stops it cleanly.
)";
}

Result<CliConfig> parse_command_line(std::span<const std::string_view> args) {
  CliConfig c;
  // RelayOptions itself defaults to port 0, any free port; the command line asks for that only
  // with an explicit --port 0.
  c.relay.port = 7171;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      // Parsing goes on, so a bad argument after --help is still an error.
      c.help = true;
      continue;
    }
    if (a == "--quiet") {
      c.relay.log = LogLevel::Quiet;
      continue;
    }
    if (a == "--verbose") {
      c.relay.log = LogLevel::Verbose;
      continue;
    }
    if (!a.starts_with("--")) return fail(ErrorKind::InvalidInput, "unexpected argument '" + std::string(a) + "'");
    std::string_view name = a;
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--port=80" gives "--port" and "80". "--listen=" gives an empty
    // value, which is not the same as a missing one.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--port --quiet" fails with '--quiet'
      // as a bad port.
      value = args[++i];
    }
    // Comes before the name is looked up, so an unknown option at the very end is reported as
    // lacking a value.
    if (!value) return fail(ErrorKind::InvalidInput, std::string(name) + " needs a value");
    const std::string v(*value);
    auto bad = [&] {
      return fail(ErrorKind::InvalidInput, "bad value '" + v + "' for " + std::string(name));
    };
    // The cap of 2^40 ms is about 34.8 years, or 1.1e18 ns, which still fits a signed 64-bit count
    // of nanoseconds.
    auto ms = [&](std::chrono::milliseconds& out) -> Result<void> {
      auto n = parse_uint(v, 1ULL << 40);
      if (!n) return bad();
      out = std::chrono::milliseconds(static_cast<long long>(*n));
      return {};
    };
    auto count = [&](std::size_t& out, unsigned long long min) -> Result<void> {
      auto n = parse_uint(v, 1ULL << 32);
      if (!n || *n < min) return bad();
      out = static_cast<std::size_t>(*n);
      return {};
    };
    // Starts as success; branches that do their own checks return directly and leave it untouched.
    Result<void> r;
    if (name == "--listen") {
      // An empty address would select the dual-stack default in the server.
      if (v.empty()) return bad();
      c.relay.address = v;
    } else if (name == "--port") {
      auto n = parse_uint(v, 65535);
      if (!n) return bad();
      c.relay.port = static_cast<std::uint16_t>(*n);
    } else if (name == "--unmatched") {
      if (v == "hold") {
        c.relay.unmatched = Unmatched::Hold;
      } else if (v == "close") {
        c.relay.unmatched = Unmatched::Close;
      } else {
        return bad();
      }
    } else if (name == "--hold-ms") {
      r = ms(c.relay.hold_time);
    } else if (name == "--park-close-ms") {
      r = ms(c.relay.park_close_after);
    } else if (name == "--preamble-ms") {
      r = ms(c.relay.preamble_timeout);
      // Zero means "no limit" for the idle and park times, but the preamble must have a real
      // limit.
      if (r && c.relay.preamble_timeout.count() == 0) return bad();
    } else if (name == "--idle-ms") {
      r = ms(c.relay.idle_timeout);
    } else if (name == "--max-parked-per-token") {
      // With 0 a listener can still join a dialler already held, but is refused if it would have
      // to park.
      r = count(c.relay.max_parked_per_token, 0);
    } else if (name == "--max-parked") {
      r = count(c.relay.max_parked_total, 0);
    } else if (name == "--max-held-per-token") {
      r = count(c.relay.max_held_per_token, 0);
    } else if (name == "--max-held") {
      r = count(c.relay.max_held_total, 0);
    } else if (name == "--max-pending") {
      // At least 1, as RelayServer::start also demands; here the message can name the option.
      r = count(c.relay.max_pending, 1);
    } else if (name == "--max-connections") {
      r = count(c.relay.max_connections, 1);
    } else if (name == "--max-parked-per-source") {
      r = count(c.relay.max_parked_per_source, 0);
    } else if (name == "--max-held-per-source") {
      r = count(c.relay.max_held_per_source, 0);
    } else if (name == "--max-pending-per-source") {
      r = count(c.relay.max_pending_per_source, 1);
    } else if (name == "--max-connections-per-source") {
      r = count(c.relay.max_connections_per_source, 1);
    } else if (name == "--buffer-budget-mib") {
      auto n = parse_uint(v, 1024 * 1024);
      if (!n) return bad();
      // The largest value, 2^20 MiB, becomes 2^40 bytes. With 0 the pool never hands out a buffer
      // and each direction uses a small one.
      c.relay.buffer_budget = static_cast<std::size_t>(*n) << 20;
    } else if (name == "--buffer-kib") {
      auto n = parse_uint(v, 64 * 1024);
      // The minimum of 1 KiB matches the 1024 bytes that RelayServer::start requires.
      if (!n || *n == 0) return bad();
      c.relay.buffer_size = static_cast<std::size_t>(*n) * 1024;
    } else if (name == "--sockbuf") {
      // The socket option takes an int, so the limit keeps the cast below from changing the value.
      auto n = parse_uint(v, std::numeric_limits<int>::max());
      if (!n) return bad();
      c.relay.socket_buffer = static_cast<int>(*n);
    } else if (name == "--workers") {
      r = count(c.workers, 0);
      if (r && c.workers > 1024) return bad();
    } else {
      return fail(ErrorKind::InvalidInput, "unknown option " + std::string(name));
    }
    // Passes on a failure from ms or count, moving the error into this function's result type.
    if (!r) return tl::unexpected(std::move(r).error());
  }
  return c;
}

}  // namespace vorna::relay
