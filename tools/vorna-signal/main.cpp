// vorna-signal: joins a signaling room and prints every event that arrives, one line each.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <vorna/base/env.hpp>
#include <vorna/base/hex.hpp>
#include <vorna/crypto/secure.hpp>
#include <vorna/rt/rt.hpp>
#include <vorna/signal/dial.hpp>
#include <vorna/signal/exchange.hpp>
#include <vorna/signal/session.hpp>
#include <vorna/signal/tagsub.hpp>

namespace {

using namespace vorna;
using namespace vorna::signal;
using namespace std::chrono_literals;

// Goes to stdout for --help and to stderr for a usage error. The default size of 1200 is repeated
// from Options, so the two have to change together.
constexpr const char* kUsage =
    "usage: vorna-signal --url URL --code CODE --role sender|receiver [options]\n"
    "       vorna-signal --url URL --tag [options]\n"
    "\n"
    "Joins the room CODE on the signaling server at URL (ws://host:port/ws or wss://...) and\n"
    "prints each event it receives on one line. With --tag it subscribes to @tag events instead.\n"
    "\n"
    "  --fanout            join with allowFanout (a sender's lobby)\n"
    "  --offer             sender: send an offer when the peer joined; receiver: answer an offer;\n"
    "                      both check the peer's offer and print the verdict\n"
    "  --commit            send a SAS commitment of random bytes when the peer joined\n"
    "  --candidate TEXT    send this ICE candidate when the peer joined\n"
    "  --datagrams N       send N relayed datagrams of --size bytes when the peer joined\n"
    "  --size BYTES        size of those datagrams (default 1200)\n"
    "  --count N           exit after N events\n"
    "  --seconds S         exit after S seconds (default: run until the events end)\n"
    "  --token-file FILE   bearer token to offer (sent only to loopback or trusted wss hosts)\n"
    "  --quiet-data        print relayed datagrams as a count at the end instead of a line each\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 when the events ended or a limit was reached, 1 when the connection could not\n"
    "be made, 2 for a usage error. Trusted hosts for the token: VORNA_SIGNAL_TRUSTED_HOSTS.\n";

// Zero in count or seconds means no limit. The role is optional because --tag does without it;
// parse makes sure that it is set otherwise, and run_room dereferences it on that promise.
struct Options {
  std::string url, code;
  std::optional<SignalRole> role;
  bool tag = false, fanout = false, offer = false, commit = false, quiet_data = false;
  std::optional<std::string> candidate, token_file;
  uint64_t datagrams = 0, size = 1200, count = 0, seconds = 0;
};

// Accepts decimal digits alone: "42" goes 4, then 4 * 10 + 2, and "042" gives 42 too, while empty
// text, "+5" and "5 " give nothing.
std::optional<uint64_t> number(std::string_view s) {
  // Eighteen digits reach at most 999999999999999999, well below the limit of 64 bits, so the
  // multiplication below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Walks the arguments once and gives nothing for an unknown option, a missing value or a bad
// number, which main turns into the usage text and status 2. When an option is repeated, the last
// value stays.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances the loop's own index, so the value is not read again as an option. It takes the
    // next word whatever it looks like: "--code --tag" makes the code "--tag".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Writes to out after the number has been accepted, so a refused value leaves the default in
    // place.
    auto count_of = [&](uint64_t& out) {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n) return false;
      out = *n;
      return true;
    };
    if (a == "--help" || a == "-h") {
      // Ends the process from inside the parser, before the checks for required options, so --help
      // works without a URL.
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--url") {
      auto v = value();
      if (!v) return std::nullopt;
      o.url = *v;
    } else if (a == "--code") {
      auto v = value();
      if (!v) return std::nullopt;
      o.code = *v;
    } else if (a == "--role") {
      auto v = value();
      if (!v || !role_from_name(*v)) return std::nullopt;
      o.role = role_from_name(*v);
    } else if (a == "--tag") {
      o.tag = true;
    } else if (a == "--fanout") {
      o.fanout = true;
    } else if (a == "--offer") {
      o.offer = true;
    } else if (a == "--commit") {
      o.commit = true;
    } else if (a == "--quiet-data") {
      o.quiet_data = true;
    } else if (a == "--candidate") {
      o.candidate = value();
      if (!o.candidate) return std::nullopt;
    } else if (a == "--token-file") {
      o.token_file = value();
      if (!o.token_file) return std::nullopt;
    } else if (a == "--datagrams") {
      if (!count_of(o.datagrams)) return std::nullopt;
    } else if (a == "--size") {
      // Sizes from 0 to 65536 pass; 65537 is a usage error. This bounds the buffer run_room
      // allocates for its datagrams.
      if (!count_of(o.size) || o.size > 65536) return std::nullopt;
    } else if (a == "--count") {
      if (!count_of(o.count)) return std::nullopt;
    } else if (a == "--seconds") {
      if (!count_of(o.seconds)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop because options may come in any order. With --tag a role or code is
  // accepted but not required.
  if (o.url.empty()) return std::nullopt;
  if (!o.tag && (!o.role || o.code.empty())) return std::nullopt;
  return o;
}

// Payload texts are the peers' own; nothing here is a secret of this process.
std::string describe(const SignalEvent& e) {
  // get yields a null pointer when the event is of another kind, so the branches can stand side by
  // side. A kind without a branch, such as PeerJoined, prints its name alone.
  std::ostringstream os;
  os << event_name(e);
  if (auto* o = e.get<SignalEvent::Offer>()) os << " " << write_value(offer_to_value(o->offer));
  if (auto* c = e.get<SignalEvent::Candidate>()) os << " " << c->candidate;
  if (auto* f = e.get<SignalEvent::Fingerprint>()) os << " " << f->fingerprint;
  if (auto* s = e.get<SignalEvent::SasCommit>()) {
    os << " " << to_hex(s->commit);
    if (s->announcement) os << " phase=" << s->announcement->phase << " epoch=" << s->announcement->epoch;
  }
  if (auto* r = e.get<SignalEvent::RelayData>()) os << " " << r->bytes.size() << " bytes";
  if (auto* x = e.get<SignalEvent::Error>()) os << " " << x->message;
  if (auto* a = e.get<SignalEvent::Assign>()) os << " " << a->room;
  if (auto* t = e.get<SignalEvent::TagEvent>()) os << " kind=" << t->event.kind << " id=" << t->event.id << " from=" << t->event.from;
  return os.str();
}

// Flushes after each line, so a program reading through a pipe sees an event when it happens and
// not when the buffer fills.
void line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Fingerprint and key are fresh random bytes, 32 each, with no certificate or key pair behind
// them. Such an offer exercises the exchange and the peer's check of it but cannot lead to a
// connection.
Offer local_offer() {
  Offer o;
  std::array<uint8_t, 32> fp{}, epk{};
  crypto::random_bytes(fp);
  crypto::random_bytes(epk);
  o.fingerprint = to_hex(fp);
  set_offer_epk(o, epk);
  return o;
}

// Status 1 is for a failed subscription; an end of events and a reached --count both give 0. The
// options are held by reference, so the caller has to keep them alive until this task has
// finished.
rt::Task<int> run_tag(const Options& o) {
  auto sub = co_await subscribe_tag_events(o.url);
  if (!sub) {
    std::fprintf(stderr, "vorna-signal: %s\n", sub.error().text.c_str());
    co_return 1;
  }
  line("subscribed plan=" + sub->limits().plan + " reauthSecs=" + std::to_string(sub->limits().reauth_secs));
  uint64_t n = 0;
  for (;;) {
    auto e = co_await next_tag_event(*sub);
    if (!e) break;
    line(describe(SignalEvent{SignalEvent::TagEvent{std::move(*e)}}));
    // The counter moves only when a limit is set. With --count 2 the second event is printed first
    // and then the run ends.
    if (o.count && ++n >= o.count) co_return 0;
  }
  line(sub->end_reason() ? "end: " + *sub->end_reason() : "end");
  co_return 0;
}

// Joins the room, then handles one event per turn of the loop: print it, react to a joined peer or
// an offer, and test the limit.
rt::Task<int> run_room(const Options& o) {
  auto c = co_await signal_connect(o.url, o.code, *o.role, o.fanout);
  if (!c) {
    std::fprintf(stderr, "vorna-signal: %s\n", c.error().text.c_str());
    co_return 1;
  }
  line(std::string("joined ") + o.code + " as " + std::string(role_name(*o.role)) +
       (c->reauthenticates() ? " (with token)" : ""));
  SignalSender s = make_signal_sender(*c);
  bool limits_shown = false;
  uint64_t n = 0, data = 0;
  for (;;) {
    auto e = co_await c->recv();
    // Looked at after each receive and before the test for the end, so limits that became known
    // just before the events ended are still printed, and printed once.
    if (!limits_shown && c->session_limits()) {
      limits_shown = true;
      auto l = *c->session_limits();
      line("limits plan=" + l.plan + " maxBytes=" + std::to_string(l.max_bytes) +
           " reauthSecs=" + std::to_string(l.reauth_secs));
    }
    if (!e) break;
    // A datagram counted here instead of printed still counts towards --count below.
    if (e->is<SignalEvent::RelayData>() && o.quiet_data) {
      ++data;
    } else {
      line(describe(*e));
    }
    // Runs again for each PeerJoined event, so in a room where several peers join, all of these
    // messages are sent anew. Send results are ignored and the loop goes on.
    if (e->is<SignalEvent::PeerJoined>()) {
      if (auto t = c->turn_config()) line("turn " + std::to_string(t->urls.size()) + " url(s) user=" + t->username);
      if (o.offer && *o.role == SignalRole::Sender) (void)send_offer(s, local_offer());
      if (o.commit) {
        std::array<uint8_t, 32> k{};
        crypto::random_bytes(k);
        (void)send_sas_commit(s, k);
      }
      if (o.candidate) (void)s.send_candidate(*o.candidate);
      std::vector<uint8_t> d(o.size);
      for (uint64_t i = 0; i < o.datagrams; ++i) {
        // Writes the datagram's index into the first bytes, lowest byte first: number 258 starts
        // with 2, 1, 0. The bound of 8 keeps the shift below 64 bits, and a shorter datagram
        // carries just the low bytes.
        for (size_t k = 0; k < d.size() && k < 8; ++k) d[k] = static_cast<uint8_t>(i >> (8 * k));
        (void)s.send_datagram(d);
      }
    }
    // The verdict holds the reason for a refusal, and no verdict means compatible. The receiver
    // answers a compatible offer only; the sender sent its own when the peer joined.
    if (auto* of = e->get<SignalEvent::Offer>(); of && o.offer) {
      auto verdict = check_peer_compat(of->offer);
      line(verdict ? "peer refused: " + *verdict : "peer compatible");
      if (!verdict && *o.role == SignalRole::Receiver) (void)send_answer(s, local_offer());
    }
    // Leaves the loop instead of returning, so the datagram count and "end" are still printed.
    if (o.count && ++n >= o.count) break;
  }
  if (o.quiet_data) line("relayed datagrams: " + std::to_string(data) + " (dropped unread: " +
                         std::to_string(c->dropped_datagrams()) + ")");
  line("end");
  co_return 0;
}

rt::Task<int> run_either(const Options& o) {
  if (o.tag) co_return co_await run_tag(o);
  co_return co_await run_room(o);
}

// Takes the options by value: they live in this coroutine's frame while the inner tasks refer to
// them. When time runs out the result is empty, and value_or turns that into status 0.
rt::Task<int> run(Options o) {
  if (!o.seconds) co_return co_await run_either(o);
  auto r = co_await rt::select_timeout(std::chrono::seconds(o.seconds), run_either(o));
  if (!r) line("time is up");
  co_return r.value_or(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Uses the first line of the file, trimmed. A file that cannot be opened or is empty gives
  // status 2. The token is set before the runtime starts, so it is in place when the dial is made.
  if (o->token_file) {
    std::ifstream f(*o->token_file);
    std::string t;
    if (!f || !std::getline(f, t)) {
      std::fprintf(stderr, "vorna-signal: cannot read the token file\n");
      return 2;
    }
    set_signal_token(std::string(trim_ws(t)));
  }
  rt::Runtime runtime(2, 2);
  int rc = runtime.block_on(run(std::move(*o)));
  runtime.shutdown();
  return rc;
}
