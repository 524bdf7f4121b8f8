/*
 * Turns the command line into Options and then joins a room or subscribes to tag events, printing
 * one line for each event it shows. run sets the token, starts the runtime and drives run_either,
 * which picks run_tag or run_room. Both fix their deadlines first, await the dial and the receives
 * through before, and pass an ordinary end of events to finish, which takes the exit status from
 * end_problem. Options must have passed parse_command_line, because run_room uses the role without
 * testing it. The peer's texts in an event line go through shown or cleaned inside describe.
 */
#include "vorna/signaltool/tool.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <vorna/base/env.hpp>
#include <vorna/base/hex.hpp>
#include <vorna/base/text.hpp>
#include <vorna/core/peertext.hpp>
#include <vorna/crypto/secure.hpp>
#include <vorna/rt/rt.hpp>
#include <vorna/signal/dial.hpp>
#include <vorna/signal/exchange.hpp>
#include <vorna/signal/session.hpp>
#include <vorna/signal/tagsub.hpp>

namespace vorna::signaltool {

using namespace vorna::signal;
using namespace std::chrono_literals;

namespace {

// The caller picks the stream, through usage_text. The 256 characters, the size of 1200 and the 10
// seconds are repeated from shown and Options, so they have to change together.
constexpr const char* kUsage =
    "usage: vorna-signal --url URL --code CODE --role sender|receiver [options]\n"
    "       vorna-signal --url URL --tag [options]\n"
    "\n"
    "Joins the room CODE on the signaling server at URL (ws://host:port/ws or wss://...) and\n"
    "prints each event it receives on one line, then \"end\". With --tag it subscribes to @tag\n"
    "events instead. Texts that the server or the peer chose are shown without control,\n"
    "bidirectional and zero-width characters and cut to 256 characters.\n"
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
    "  --dial-seconds S    give up a dial the server has not answered in S seconds (default 10;\n"
    "                      with --tag this includes the server's first \"limits\")\n"
    "  --token-file FILE   bearer token to offer (sent only to loopback or trusted wss hosts)\n"
    "  --quiet-data        print relayed datagrams as a count at the end instead of a line each\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 when the server closed the connection without an error code or a limit was\n"
    "reached, 1 when the connection could not be made in time or failed, the server broke the\n"
    "protocol (a bad frame, a message over 64 KiB, a message that does not decode) or closed\n"
    "with an error code, 2 for a usage error. What went wrong goes to stderr. Trusted hosts for\n"
    "the token: VORNA_SIGNAL_TRUSTED_HOSTS.\n";

std::optional<uint64_t> number(std::string_view s) { return digits_value(s); }

// A rendering of a whole record of the peer's: cleaned, not cut.
std::string cleaned(std::string_view text) { return core::sanitize_peer_text(text, text.size()); }

// Flushed at once, so that a reader on a pipe sees events as they come and stdout keeps its order
// relative to the complaints on stderr.
void line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The cut to 256 characters applies to the whole message, this tool's own words included, so put
// the important part first.
void complain(std::string_view text) {
  std::fprintf(stderr, "vorna-signal: %s\n", shown(text).c_str());
  std::fflush(stderr);
}

// Both values are random bytes made anew for each call, with no certificate or key pair behind
// them. That is enough to test the exchange of offers but not to connect.
Offer local_offer() {
  Offer o;
  std::array<uint8_t, 32> fp{}, epk{};
  crypto::random_bytes(fp);
  crypto::random_bytes(epk);
  o.fingerprint = to_hex(fp);
  set_offer_epk(o, epk);
  return o;
}

// t's result when it came before the deadline; nothing once the deadline has passed, also
// when t, cut off, still ended with a value of its own.
template <class T>
rt::Task<std::optional<T>> before(rt::Clock::time_point deadline, rt::Task<T> t) {
  // The largest time point stands for no deadline, so the task is awaited directly and no timer is
  // involved.
  if (deadline == rt::Clock::time_point::max()) co_return co_await std::move(t);
  auto r = co_await rt::select_until(deadline, std::move(t));
  // An empty result means one thing, that time is up. When T is itself an optional or carries an
  // error, the caller finds a second layer inside: for a receive, outer empty is the deadline and
  // inner empty is the end of events.
  if (!r || rt::Clock::now() >= deadline) co_return std::nullopt;
  co_return std::move(*r);
}

// The deadlines are points in time, not durations, so the time spent dialing also counts against
// --seconds.
struct Limit {
  rt::Clock::time_point run_deadline;   // --seconds, or none
  rt::Clock::time_point dial_deadline;  // the sooner of --dial-seconds and --seconds
  uint64_t dial_seconds;                // the seconds the dial has
};

// The clock starts with this call, so it belongs at the top of a run. With --seconds 5 and the
// default of 10 the dial has 5 s; with --seconds 60 it has 10 s; without --seconds it has 10 s and
// the run has no deadline.
Limit limits_of(const Options& o) {
  Limit l;
  l.run_deadline = o.seconds ? rt::deadline_after(std::chrono::seconds(o.seconds)) : rt::Clock::time_point::max();
  l.dial_seconds = o.seconds ? std::min(o.seconds, o.dial_seconds) : o.dial_seconds;
  l.dial_deadline = rt::deadline_after(std::chrono::seconds(l.dial_seconds));
  return l;
}

// Names the shortened time: under --seconds 5 the message says 5 s, not the 10 s of
// --dial-seconds.
std::string no_answer(const Limit& l) {
  return "signal dial: timed out: no answer from the server within " + std::to_string(l.dial_seconds) + " s";
}

// The last words of a run whose events have ended: "end" on stdout, what went wrong on stderr.
int finish(const std::optional<ReaderEnd>& end, uint64_t undecoded) {
  // "end" comes first and is flushed, so stdout is complete whether or not a complaint follows. A
  // problem makes the status 1.
  line("end");
  auto problem = end_problem(end, undecoded);
  if (!problem) return 0;
  complain(*problem);
  return 1;
}

// A dial that fails or gets no answer gives 1, a limit the user set gives 0, and for an end of
// events the cause decides. The options are held by reference and must outlive the task.
rt::Task<int> run_tag(const Options& o) {
  const Limit limit = limits_of(o);
  // Two layers to check in order: the outer one is empty when the deadline passed, the inner one
  // holds the error when the subscription failed. Reading the error before the first check would
  // dereference an empty optional.
  auto sub = co_await before(limit.dial_deadline, subscribe_tag_events(o.url));
  if (!sub) {
    complain(no_answer(limit));
    co_return 1;
  }
  if (!*sub) {
    complain(sub->error().text);
    co_return 1;
  }
  line("subscribed plan=" + shown((*sub)->limits().plan) + " reauthSecs=" + std::to_string((*sub)->limits().reauth_secs));
  uint64_t n = 0;
  for (;;) {
    auto e = co_await before(limit.run_deadline, next_tag_event(**sub));
    if (!e) {
      line("time is up");
      co_return 0;
    }
    // The deadline was ruled out above, so an empty inner value means that there are no more
    // events.
    if (!*e) break;
    line(describe(SignalEvent{SignalEvent::TagEvent{std::move(**e)}}));
    if (o.count && ++n >= o.count) co_return 0;
  }
  // A reason given by the subscription itself counts as a failure and is printed on stdout.
  // Without one, the way the reader ended decides.
  if (auto overflow = (*sub)->end_reason()) {
    line("end: " + *overflow);
    co_return 1;
  }
  co_return finish((*sub)->reader_end(), (*sub)->undecoded_messages());
}

rt::Task<int> run_room(const Options& o) {
  const Limit limit = limits_of(o);
  auto connected = co_await before(limit.dial_deadline, signal_connect(o.url, o.code, *o.role, o.fanout));
  if (!connected) {
    complain(no_answer(limit));
    co_return 1;
  }
  if (!*connected) {
    complain(connected->error().text);
    co_return 1;
  }
  // Refers into connected, which stays in this coroutine's frame, so the client lasts as long as
  // the loop and the sender made from it.
  SignalClient& c = **connected;
  line(std::string("joined ") + o.code + " as " + std::string(role_name(*o.role)) +
       (c.reauthenticates() ? " (with token)" : ""));
  SignalSender s = make_signal_sender(c);
  // limit_reached tells the two ways out of the loop apart: a --count that was met gives 0, while
  // an end of events is examined for its cause.
  bool limits_shown = false, limit_reached = false;
  uint64_t n = 0, data = 0;
  for (;;) {
    auto got = co_await before(limit.run_deadline, c.recv());
    if (!got) {
      line("time is up");
      co_return 0;
    }
    auto& e = *got;
    // Tested after each receive and before the test for the end, so limits that arrived just ahead
    // of the end are still shown, once.
    if (!limits_shown && c.session_limits()) {
      limits_shown = true;
      auto l = *c.session_limits();
      line("limits plan=" + shown(l.plan) + " maxBytes=" + std::to_string(l.max_bytes) +
           " reauthSecs=" + std::to_string(l.reauth_secs));
    }
    if (!e) break;
    // Counted instead of printed, yet still one event towards --count.
    if (e->is<SignalEvent::RelayData>() && o.quiet_data) {
      ++data;
    } else {
      line(describe(*e));
    }
    // Repeated for each PeerJoined event, so every arrival gets its own offer, commitment,
    // candidate and datagrams as far as they were asked for. Send results are ignored; a broken
    // connection shows itself at the next receive.
    if (e->is<SignalEvent::PeerJoined>()) {
      if (auto t = c.turn_config()) line("turn " + std::to_string(t->urls.size()) + " url(s) user=" + shown(t->username));
      if (o.offer && *o.role == SignalRole::Sender) (void)send_offer(s, local_offer());
      if (o.commit) {
        std::array<uint8_t, 32> k{};
        crypto::random_bytes(k);
        (void)send_sas_commit(s, k);
      }
      if (o.candidate) (void)s.send_candidate(*o.candidate);
      std::vector<uint8_t> d(o.size);
      for (uint64_t i = 0; i < o.datagrams; ++i) {
        // Stores the index with the lowest byte first: datagram 258 begins with 2, 1, 0. Stopping
        // at 8 keeps the shift within the 64 bits of i, and a size below 8 keeps the low bytes
        // only.
        for (size_t k = 0; k < d.size() && k < 8; ++k) d[k] = static_cast<uint8_t>(i >> (8 * k));
        (void)s.send_datagram(d);
      }
    }
    // An empty verdict means compatible, otherwise it is the reason for refusing. Only the
    // receiver replies, and only to a compatible offer, since the sender has already made its own.
    if (auto* of = e->get<SignalEvent::Offer>(); of && o.offer) {
      auto verdict = check_peer_compat(of->offer);
      line(verdict ? "peer refused: " + *verdict : "peer compatible");
      if (!verdict && *o.role == SignalRole::Receiver) (void)send_answer(s, local_offer());
    }
    if (o.count && ++n >= o.count) {
      limit_reached = true;
      break;
    }
  }
  if (o.quiet_data) line("relayed datagrams: " + std::to_string(data) + " (dropped unread: " +
                         std::to_string(c.dropped_datagrams()) + ")");
  // The connection was still open when the count was met, so there is no end to judge and finish
  // is not used.
  if (limit_reached) {
    line("end");
    co_return 0;
  }
  co_return finish(c.reader_end(), c.undecoded_messages());
}

// Passes the options on by reference; run keeps them alive because block_on returns only when this
// task is done.
rt::Task<int> run_either(const Options& o) {
  if (o.tag) co_return co_await run_tag(o);
  co_return co_await run_room(o);
}

}  // namespace

// Expects the words after the program name. An unknown option, a missing value or a refused number
// gives nothing at once; a repeated option keeps its last value.
std::optional<Options> parse_command_line(const std::vector<std::string_view>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Moves the loop's index on, so the value is not taken for an option next. Any word will do,
    // even one that starts with dashes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return std::string(args[++i]);
    };
    // Stores the number after it was accepted; on failure the default stays and the caller reports
    // a usage error.
    auto count_of = [&](uint64_t& out) {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n) return false;
      out = *n;
      return true;
    };
    // Returns before the checks for required options, so help needs no URL. A mistake earlier on
    // the line is still a usage error.
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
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
      // 65536 is the largest size accepted and 0 is allowed. It bounds the buffer run_room
      // allocates for every joined peer.
      if (!count_of(o.size) || o.size > 65536) return std::nullopt;
    } else if (a == "--count") {
      if (!count_of(o.count)) return std::nullopt;
    } else if (a == "--seconds") {
      if (!count_of(o.seconds)) return std::nullopt;
    } else if (a == "--dial-seconds") {
      // From 1 second to 86400, a day. Zero is refused because here it would mean a dial that has
      // already run out of time, not one without a limit as for --seconds.
      if (!count_of(o.dial_seconds) || o.dial_seconds == 0 || o.dial_seconds > 86400) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Checked last, since options may come in any order. The second check is what lets run_room use
  // the role without testing it.
  if (o.url.empty()) return std::nullopt;
  if (!o.tag && (!o.role || o.code.empty())) return std::nullopt;
  return o;
}

std::string usage_text() { return kUsage; }

std::string shown(std::string_view text) { return core::sanitize_peer_text(text, 256); }

// Branches for other kinds of event get a null pointer and add nothing, so PeerJoined prints as
// its name alone. An offer is cleaned but not cut, to keep the record whole. Hex digits and byte
// counts are produced here and need no cleaning.
std::string describe(const SignalEvent& e) {
  std::ostringstream os;
  os << event_name(e);
  if (auto* o = e.get<SignalEvent::Offer>()) os << " " << cleaned(write_value(offer_to_value(o->offer)));
  if (auto* c = e.get<SignalEvent::Candidate>()) os << " " << shown(c->candidate);
  if (auto* f = e.get<SignalEvent::Fingerprint>()) os << " " << shown(f->fingerprint);
  if (auto* s = e.get<SignalEvent::SasCommit>()) {
    os << " " << to_hex(s->commit);
    if (s->announcement) os << " phase=" << shown(s->announcement->phase) << " epoch=" << s->announcement->epoch;
  }
  if (auto* r = e.get<SignalEvent::RelayData>()) os << " " << r->bytes.size() << " bytes";
  if (auto* x = e.get<SignalEvent::Error>()) os << " " << shown(x->message);
  if (auto* a = e.get<SignalEvent::Assign>()) os << " " << shown(a->room);
  if (auto* t = e.get<SignalEvent::TagEvent>())
    os << " kind=" << shown(t->event.kind) << " id=" << shown(t->event.id) << " from=" << shown(t->event.from);
  return os.str();
}

// Builds one sentence from two sources, how the reader ended and how many messages did not decode.
// Either one is enough to make the run a failure; with neither there is nothing to report.
std::optional<std::string> end_problem(const std::optional<ReaderEnd>& end, uint64_t undecoded) {
  std::string problem;
  if (end) {
    switch (end->cause) {
      case ReaderEnd::Cause::CloseFrame: {
        const uint16_t code = end->close.code;
        // In the WebSocket standard 1000 is a normal close and 1001 means going away; 0 is
        // accepted like them. Code 1008 with reason "x" gives "the server closed the connection
        // with code 1008 (x)".
        if (code != 0 && code != 1000 && code != 1001) {
          problem = "the server closed the connection with code " + std::to_string(code);
          if (!end->close.reason.empty()) problem += " (" + shown(end->close.reason) + ")";
        }
        break;
      }
      case ReaderEnd::Cause::StreamEnd:
        problem = "the connection ended without a close frame";
        break;
      case ReaderEnd::Cause::ReadFailure:
        // Text of this kind already says what happened and stands by itself; other failures get an
        // introduction, with "?" when no failure was recorded.
        if (end->failure && end->failure->kind == ErrorKind::InvalidData)
          problem = end->failure->text;  // "the server broke the WebSocket protocol: ..."
        else
          problem = "the connection failed: " + (end->failure ? end->failure->text : std::string("?"));
        break;
      case ReaderEnd::Cause::Stopped:
        break;
    }
  }
  // Added even after a clean close. With two such messages after a lost connection the text reads
  // "the connection ended without a close frame; the server sent 2 messages that did not decode".
  if (undecoded) {
    if (!problem.empty()) problem += "; ";
    problem += "the server sent " + std::to_string(undecoded) + (undecoded == 1 ? " message" : " messages") +
               " that did not decode";
  }
  if (problem.empty()) return std::nullopt;
  return problem;
}

// Reads the first line of the token file before any connection exists; a missing or empty file
// ends the run with 2. The token must be set before block_on, which starts the dial.
int run(const Options& o) {
  if (o.token_file) {
    std::ifstream f(*o.token_file);
    std::string t;
    if (!f || !std::getline(f, t)) {
      complain("cannot read the token file");
      return 2;
    }
    set_signal_token(std::string(utf8::trim_space(t)));
  }
  rt::Runtime runtime(2, 2);
  // Blocks until the task has ended. The status is kept aside so that the runtime can shut down
  // before it is returned.
  int rc = runtime.block_on(run_either(o));
  runtime.shutdown();
  return rc;
}

}  // namespace vorna::signaltool
