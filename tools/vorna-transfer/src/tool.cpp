/*
 * Runs one transfer from the command line: parse_command_line fills Options, and run applies the
 * process-wide settings, starts a runtime and drives send_run, receive_run or sync_run under one
 * timeout. Sending serves connections one after another from a hashed catalog. Receiving runs the
 * session driver beside choose_and_wait, which steers it through two channels and watches the
 * records they share. Syncing leaves the work to the sync driver and reacts in callbacks. In all
 * three a shared progress record is filled during the session and read for the progress lines and
 * the closing figures, so those are taken after the session has ended.
 */
#include "vorna/transfertool/tool.hpp"

#include <vorna/sessiontool/cli.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <limits>

#include <vorna/base/env.hpp>
#include <vorna/base/text.hpp>
#include <vorna/catalog/catalog.hpp>
#include <vorna/catalog/hashcache.hpp>
#include <vorna/catalog/hashing.hpp>
#include <vorna/catalog/walk.hpp>
#include <vorna/core/code.hpp>
#include <vorna/core/peertext.hpp>
#include <vorna/diag/ledger.hpp>
#include <vorna/platform/files.hpp>
#include <vorna/recv/receive_driver.hpp>
#include <vorna/recv/session_loop.hpp>
#include <vorna/recv/sink.hpp>
#include <vorna/rt/race.hpp>
#include <vorna/rt/rt.hpp>
#include <vorna/send/multilane.hpp>
#include <vorna/send/selection.hpp>
#include <vorna/send/session.hpp>
#include <vorna/session/params.hpp>
#include <vorna/session/roads.hpp>
#include <vorna/session/sas_gate.hpp>
#include <vorna/session/security.hpp>
#include <vorna/sync/driver.hpp>
#include <vorna/transfer/estimate.hpp>
#include <vorna/transport/trust/groups.hpp>

namespace vorna::transfertool {
namespace {

using namespace std::chrono_literals;
using session::SessionLink;
using Clock = std::chrono::steady_clock;

// Options are matched by hand in parse_command_line and take_road_flag, so a change there needs
// the same change here. The program prints this on stdout for --help, and on stderr after a usage
// error.
constexpr const char* kUsage =
    "usage: vorna-transfer send --signal URL [options] PATH...\n"
    "       vorna-transfer receive --signal URL [options] CODE DEST\n"
    "       vorna-transfer sync --signal URL [options] CODE DEST\n"
    "\n"
    "send offers the files and folders under a code (printed as \"code CODE\"; --code picks it),\n"
    "walks and hashes them while the first receiver connects (\"catalog N files\" when done)\n"
    "and serves the receivers that come with it, one after another (--sessions). receive joins\n"
    "the code, asks for every file (or the --select ones) and writes them into DEST, resuming\n"
    "what an earlier run left there. sync keeps DEST in step with what the sender offers: it\n"
    "compares DEST with the catalog (\"review new=N changed=N unchanged=N blocked=N\"), answers\n"
    "the review with --review and fetches only new and changed files, keeping the versions it\n"
    "replaces under DEST/.vorna-old (\"old-version PATH KEPT\"), with \"notice NAME: TEXT\" and\n"
    "\"report TEXT\" lines at the end. All go through the signaling server at URL and print, on\n"
    "stdout:\n"
    "  route LABEL       quic-direct, quic-turn, https-direct, https-relay, ws-relay (-v6 on IPv6)\n"
    "  sas DIGITS        the security code\n"
    "  kx NAME           the key exchange's group (none when the connection names none)\n"
    "  progress DONE/TOTAL bytes N files      at most once a second\n"
    "  stats role=R bytes_sent=N bytes_moved=N bytes_done=N bytes_resumed=N files=N seconds=S mib_s=R\n"
    "        wire_bytes=N offered_bytes=N run_files=N reconnects=N speedtest_bps=N\n"
    "  notice NAME: TEXT  before the stats line, for each file skipped or refused\n"
    "the sender \"select all=0|1 files=N\" per Select, one stats line and \"session-end ok\" (or the error) per receiver, the receiver\n"
    "\"reconnecting N\" and \"reconnect-wait MS REASON\" when it reconnects, and \"done\" at the end.\n"
    "\n"
    "  --transport auto|quic|https   (default auto)\n"
    "  --policy auto|direct|relay|turn  route policy (default auto)\n"
    "  --bond ADDR                   bond the connection over this local address (repeatable)\n"
    "  --lan                         find the peer on the local network (no --signal needed)\n"
    "  --peer-wait MS                how long to wait for the peer\n"
    "  --level simple|standard|paranoid  security level for the code check (default standard)\n"
    "  --pq prefer|require|off       post-quantum key exchange, as the window's setting (VORNA_PQ\n"
    "                                overrides it)\n"
    "  --sas DIGITS|any              accept this security code (any: every code) when the check asks;\n"
    "                                without it the check prints \"sas-confirm DIGITS\" and reads yes or no\n"
    "                                from stdin; a peer that refuses or leaves meanwhile ends the question\n"
    "  --timeout S                   give up after S seconds (default 300)\n"
    "  --keep-hash-cache             keep the hash cache in the profile folder between runs, as the\n"
    "                                app does (files known by size and modification time are not read)\n"
    "send only:\n"
    "  --code CODE                   the code to offer under\n"
    "  --sessions N                  receivers to serve before exiting (default 1)\n"
    "  --rate BYTES                  send at most BYTES per second\n"
    "  --compress none|zstd|lz4      chunk compression (default zstd)\n"
    "  --compress-level fast|default|max  the zstd level to start from and its ceiling: 1, 3 or 19\n"
    "                                (default default)\n"
    "receive only:\n"
    "  --select NAME                 a file name, relative path or folder to take (repeatable)\n"
    "  --speed-test                  measure the connection first; prints \"speedtest BYTES_PER_S\"\n"
    "  --pause-at-bytes N, --pause-at-files N  pause once N bytes of a file are done (or N files\n"
    "                                saved), print \"paused COUNT\", wait for a line on stdin, print\n"
    "                                \"resuming\" and ask again for the files the pause left\n"
    "sync only:\n"
    "  --review accept|decline       the answer to the review (default accept); declined, nothing is fetched\n"
    "  --quick                       equal size and modification time count as unchanged\n"
    "  --drop-after N                close the first connection once N files arrived in it (0: as the\n"
    "                                review is answered), to exercise the reconnect\n"
    "send only, again:\n"
    "  --rescan                      before each session after the first, read a line on stdin and\n"
    "                                walk and hash the paths again\n"
    "\n"
    "Exit status: 0 on success, 1 with one error line on stderr, 2 for a usage error.\n"
    "Environment: VORNA_STREAMS (data streams per file), VORNA_STUN_URL, VORNA_TURN_URL,\n"
    "VORNA_TURN_SECRET, VORNA_TURN_USER, VORNA_TURN_PASS, VORNA_PQ and those of the roads.\n";

// The newline is joined on before the one fputs, so lines written from different runtime threads
// do not mix. The flush matters when stdout is a pipe: without it a reader could wait for "paused
// N" while the program waits for that reader's answer on stdin.
void out_line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void out_kx(std::optional<uint16_t> group) { out_line("kx " + (group ? transport::kx_group_name(*group) : "none")); }

// Based on the steady clock, so a change of the system time during a transfer does not bend the
// rates.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The code check: the --sas code, every code for "any", else a question on stdin.
void install_sas_handler(const std::string& accept) {
  // accept is copied into the handler because the handler outlives this call. The coroutine reads
  // it through the stored lambda, which therefore has to stay in place while a question is open.
  session::set_sas_confirm_handler([accept](session::SasPrompt p) -> rt::Task<bool> {
    if (accept == "any") co_return true;
    // A given code settles the check without asking: a mismatch is a refusal, not a reason to fall
    // back to stdin.
    if (!accept.empty()) co_return accept == p.sas;
    co_return co_await sessiontool::ask_sas_on_stdin(std::move(p));
  });
}

Result<session::SessionParams> params_for(const Options& o, uint8_t role) {
  return session::make_session_params(o.signal_url, o.code, role, o.session);
}

// Never returns, so its owner has to abort it. The sleep comes first: a transfer that ends within
// a second prints no progress line from here. line is taken by value so that it lives in the
// coroutine's own frame.
rt::Task<void> tick(std::function<std::string()> line) {
  for (;;) {
    co_await rt::sleep_for(1s);
    out_line(line());
  }
}

// The counters are loaded one by one and need not belong to the same instant while bytes still
// move, so this is called once the session is over. offered_bytes is not filled in here and stays
// 0 unless the caller sets it, as send_run does.
Stats stats_of(const transfer::TransferProgress& p, const char* role, int64_t files, Clock::time_point start) {
  Stats s;
  s.role = role;
  s.bytes_sent = p.bytes_sent.load();
  s.bytes_moved = p.bytes_moved.load();
  s.bytes_done = p.bytes_done.load();
  s.bytes_resumed = p.bytes_resumed.load();
  s.files = files;
  s.seconds = seconds_since(start);
  s.wire_bytes = int64_t(p.stage.net_bytes.load());
  s.run_files = p.run_files_announced.load();
  s.reconnects = p.reconnects.load();
  s.speedtest_bps = p.speedtest_rate.load();
  return s;
}

// One "notice NAME: TEXT" line per notice the session left.
void print_notices(const transfer::TransferProgress& p) {
  for (const auto& n : p.notices().first)
    out_line("notice " + core::sanitize_peer_text(n.name, 512) + ": " + core::sanitize_peer_text(n.text, 512));
}

// ---------------------------------------------------------------- send

// The catalog of the paths, hashed.
Result<catalog::CatalogHandle> build_catalog(const std::vector<std::string>& paths) {
  // Works in two steps: the loop enters each file as pending and notes a job that ties the entry
  // to its path, then the jobs are hashed together. A path that is missing or of the wrong kind
  // ends the build before any hashing.
  auto cat = catalog::catalog_new();
  std::vector<catalog::HashJob> jobs;
  for (const std::string& p : paths) {
    const std::filesystem::path path(p);
    // A link named on the command line is followed, so it is offered as the file or folder it
    // points to.
    platform::FileInfo info = VORNA_TRY(platform::file_info(path, platform::FollowLinks::Yes));
    if (info.is_dir()) {
      // The walked files are placed under the folder's own name. Where the path yields no base
      // name, the path as typed takes its place.
      std::string name = catalog::base_name(p);
      catalog::WalkOutput walked;
      catalog::walk_filter_source(path, name.empty() ? p : name, "", catalog::WalkFilter{}, walked);
      for (const auto& f : walked.files)
        jobs.push_back({catalog::catalog_add_walked(*cat, f, walked.root), f.path});
      // Files bring their folders along through their relative paths. A folder without files has
      // nothing to carry it and is added by itself.
      catalog::catalog_add_empty_dirs(*cat, walked.empty_dirs);
      for (const auto& l : walked.left_out) std::fprintf(stderr, "left out: %s: %s\n", l.rel_path.c_str(), l.reason.c_str());
    } else if (info.is_regular()) {
      jobs.push_back({catalog::catalog_add_pending(*cat, path, "", info.size), path});
    } else {
      // Anything else, such as a socket or a device, refuses the whole run instead of being
      // skipped.
      return fail(p + ": not a file or folder");
    }
  }
  catalog::NoticeList notices;
  catalog::hash_catalog_parallel(jobs, cat, notices);
  for (const auto& n : notices.items) std::fprintf(stderr, "%s\n", n.c_str());
  // One unreadable file fails the catalog, so a receiver is not offered a partial one. What the
  // walk left out is different: it is only reported on stderr, and the build goes on.
  if (!notices.items.empty()) return fail("some files could not be read");
  return cat;
}

// The link and the code are taken by value because the question can stay open for long, and the
// coroutine has to own what it uses until it is answered.
rt::Task<Result<void>> gate(std::shared_ptr<SessionLink> link, std::string code) {
  // A receiver that refuses its code or leaves ends the question.
  auto prompt = session::sas_prompt_for(*link, code, session::kRoleSender);
  bool ok = co_await session::confirm_unless_closed(session::confirm_sas(std::move(prompt)), link->conn);
  // A refusal and a peer that left both arrive here as false and give the same error.
  if (!ok) co_return fail(std::string(session::kSasNotConfirmedReason));
  co_return Result<void>{};
}

// What the per-file sends of one session moved, summed over the selections (each Select
// starts the progress record's file figures afresh).
struct SendTally {
  // Atomic, and held through a shared pointer, because the sends that add to it are coroutines on
  // a runtime with several threads.
  std::atomic<int64_t> wire_bytes{0}, offered_bytes{0}, bytes_resumed{0};
};

// Wraps the real sender and adds to the tally by how much the session's counters grew during the
// call. With net_bytes at 4000 before and 9000 after, wire_bytes grows by 5000. inner is a
// parameter, so it stays alive in this frame until its job has finished.
rt::Task<send::FileOutcome> tallied_send(send::FileSender inner, std::shared_ptr<SendTally> tally,
                                         transfer::ProgressHandle p, send::ControlChannel& ch, uint64_t index,
                                         const catalog::ServedFile& file, const send::Negotiated& neg) {
  // Read before inner is called, so that nothing it moves is missed.
  const int64_t wire0 = int64_t(p->stage.net_bytes.load()), offered0 = int64_t(p->stage.cpu_bytes.load());
  const int64_t resumed0 = p->bytes_resumed.load();
  auto job = inner(ch, index, file, neg);
  send::FileOutcome out = co_await std::move(job);
  // A counter that was started afresh in between would give a negative difference. It counts as 0
  // instead of taking away what earlier files added.
  tally->wire_bytes += std::max<int64_t>(0, int64_t(p->stage.net_bytes.load()) - wire0);
  tally->offered_bytes += std::max<int64_t>(0, int64_t(p->stage.cpu_bytes.load()) - offered0);
  tally->bytes_resumed += std::max<int64_t>(0, p->bytes_resumed.load() - resumed0);
  co_return out;
}

void catalog_line(const catalog::CatalogHandle& cat) {
  out_line("catalog " + std::to_string(catalog::catalog_file_manifests_at(*cat).size()) + " files");
}

// The catalog of the paths, built on the blocking pool, with its "catalog" line.
rt::Task<Result<catalog::CatalogHandle>> build_catalog_on_pool(std::vector<std::string> paths) {
  // Walking and hashing block for as long as the disk takes, so they run on the blocking pool and
  // leave the I/O workers free for the connection. The paths move into the closure, which then
  // depends on no caller's string.
  auto build = [paths = std::move(paths)] { return build_catalog(paths); };
  auto built = co_await rt::spawn_blocking(std::move(build));
  // A failed build prints no catalog line; its error travels in the result.
  if (built) catalog_line(*built);
  co_return built;
}

// As build_catalog_on_pool; a failure is also sent on `failed`.
rt::Task<Result<catalog::CatalogHandle>> build_catalog_task(std::vector<std::string> paths,
                                                            rt::OneshotSender<Error> failed) {
  auto built = co_await build_catalog_on_pool(std::move(paths));
  // The task's own result is seen only by whoever joins it. The extra message lets
  // connect_while_building learn of a failure while it is still waiting for a peer. After a
  // success nothing is sent and the sender simply goes away.
  if (!built) failed.send(built.error());
  co_return built;
}

// Ends only when the catalog could not be built, with its error.
rt::Task<Error> catalog_failure(rt::OneshotReceiver<Error> failed) {
  auto e = co_await failed.recv();
  if (e) co_return std::move(*e);
  // An empty recv means the build succeeded. Returning now would win the race in
  // connect_while_building and pass for a failure, so this sleeps without end and leaves the race
  // to the connection.
  co_await rt::sleep_until(rt::Clock::time_point::max());  // built: the connection decides
  co_return Error(ErrorKind::Other, "unreachable");
}

// The first session's connection, made while the catalog is built: the peer can join at once,
// and a catalog that cannot be built ends the wait for it.
rt::Task<Result<SessionLink>> connect_while_building(session::SessionParams params, const std::vector<std::string>& paths,
                                                     catalog::CatalogHandle& cat) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [failed_tx, failed_rx] = rt::oneshot<Error>();
  // Spawned so that it advances while the connection is being made. The task gets its own copy of
  // the paths, since send_run needs them again for a rescan.
  auto building = rt::spawn(ex, build_catalog_task(paths, std::move(failed_tx)));
  auto connecting = session::connect_session(session::product_establish_env(), params);
  auto failure = catalog_failure(std::move(failed_rx));
  auto first = co_await rt::race(std::move(connecting), std::move(failure));
  // One side of the race is set. Either the catalog failed, or connecting ended, perhaps with an
  // error; when second is empty, first can be read. In both failures the build is of no more use
  // and is aborted.
  if (first.second || !*first.first) {
    building.abort();
    if (first.second) co_return tl::unexpected(std::move(*first.second));
    co_return std::move(*first.first);
  }
  // The peer may well be connected before hashing is done, and then the wait for the catalog
  // happens here.
  auto built = co_await building.join();
  // Two layers can fail: the task itself, for instance when aborted, and the build it ran.
  if (!built) co_return tl::unexpected(built.error());
  if (!*built) co_return tl::unexpected((*built).error());
  // Assigned only when both parts succeeded. The caller's handle is then no longer empty, so later
  // sessions take the plain connect path.
  cat = std::move(**built);
  co_return std::move(*first.first);
}

// Serves o.sessions receivers in turn. A session that fails after connecting does not stop the
// loop, and the result is that of the last session: a failure in the first of three is printed on
// its session-end line, but the run still succeeds if the third does. A failed connection or
// rescan ends the run at once.
rt::Task<Result<void>> send_run(const Options& o, catalog::CatalogHandle cat) {
  VORNA_CO_TRY_ASSIGN(session::SessionParams params, params_for(o, session::kRoleSender));
  auto ex = co_await boost::asio::this_coro::executor;
  Result<void> last;
  for (uint32_t i = 0; i < o.sessions; ++i) {
    // The first session is left out because its catalog is built while it connects. Later ones
    // wait for a line on stdin, which gives the other side time to change the files first.
    if (i > 0 && o.rescan) {
      (void)co_await sessiontool::read_stdin_line();
      auto paths = o.paths;
      VORNA_CO_TRY_ASSIGN(cat, co_await build_catalog_on_pool(std::move(paths)));
    }
    Result<SessionLink> connected;
    // Empty only in the first round, since run passes an empty handle. After that the same catalog
    // is served again, or the one the rescan put in its place.
    if (!cat) {
      connected = co_await connect_while_building(params, o.paths, cat);
    } else {
      auto connecting = session::connect_session(session::product_establish_env(), params);
      connected = co_await std::move(connecting);
    }
    VORNA_CO_TRY_ASSIGN(SessionLink got, std::move(connected));
    // Shared because the code check holds the link as well and may be waiting on it.
    auto link = std::make_shared<SessionLink>(std::move(got));
    out_line("route " + recv::route_label(*link));
    out_line("sas " + link->sas);
    out_kx(link->conn ? link->conn->kx_group() : std::nullopt);
    const auto start = Clock::now();
    // A new record for each session, so the stats line of the second receiver starts from 0 and
    // not from the first one's figures.
    auto progress = transfer::TransferProgress::create();
    progress->set_rate_limit(o.rate);
    send::SelectionConfig cfg;
    cfg.catalog = cat;
    cfg.progress = progress;
    cfg.compression = o.compression;
    cfg.level_setting = o.compress_level;
    cfg.facts.relayed = link->relayed;
    cfg.facts.peer_mobile = link->peer_mobile;
    cfg.conn = link->conn;
    auto tally = std::make_shared<SendTally>();
    // Puts tallied_send around the sender for each file. It has to be set before cfg is moved into
    // make_selection_handler below. The closures own shared pointers and copies, so they do not
    // lean on this loop's locals.
    cfg.send_file = [inner = send::multilane_file_sender(link->conn, progress, cfg.level_setting), tally, progress](
                        send::ControlChannel& ch, uint64_t index, const catalog::ServedFile& file,
                        const send::Negotiated& neg) { return tallied_send(inner, tally, progress, ch, index, file, neg); };
    send::SendSessionOptions so;
    // Each Select is logged before it is served.
    so.on_select = [inner = send::make_selection_handler(std::move(cfg))](
                       send::ControlChannel& ch, const core::Select& sel, rt::Watch<uint8_t>& delta) {
      out_line(std::string("select all=") + (sel.all ? "1" : "0") + " files=" + std::to_string(sel.indices.size()));
      return inner(ch, sel, delta);
    };
    so.confirm_sas = [link, code = o.code] { return gate(link, code); };
    // run installs the handler before this coroutine is started, so the answer here reflects it.
    so.sas_handler_registered = session::SasGate::process().has_handler();
    auto line = [progress] {
      return progress_line(progress->bytes_done.load(), progress->bytes_total.load(), progress->files_finished.load());
    };
    auto ticker = rt::spawn(ex, tick(line));
    auto serving = send::run_send_session(link->conn, cat, progress, so);
    last = co_await std::move(serving);
    // Not joined, which is fine here: line owns its progress record through a shared pointer, so a
    // last tick touches nothing of this frame.
    ticker.abort();
    Stats st = stats_of(*progress, "send", int64_t(progress->finished_count()), start);
    // Keeps done from falling below sent: with 900 done and 1000 sent, 1000 is printed.
    st.bytes_done = std::max(st.bytes_done, st.bytes_sent);
    // Replaces the values from stats_of, which hold only what the record gathered since the last
    // Select. With two Selects of 5000 bytes each on the wire, the tally gives 10000.
    st.wire_bytes = tally->wire_bytes.load();
    st.offered_bytes = tally->offered_bytes.load();
    st.bytes_resumed = tally->bytes_resumed.load();
    print_notices(*progress);
    out_line(stats_line(st));
    // Zero seconds would divide by zero, so the rate is then given as 0.
    out_line(stages_line(progress->stage_totals(), st.seconds > 0 ? double(st.bytes_sent) / st.seconds : 0, true));
    out_line(last ? std::string("session-end ok") : "session-end " + core::sanitize_peer_text(last.error().text, 512));
    link->conn->close(0, "done");
  }
  // The parser demands at least one session. With 0 the loop would not run, and this would report
  // success without a connection.
  co_return last;
}

// ---------------------------------------------------------------- receive

struct Watch {
  // These are the very objects the driver works on: receive_run copies the pointers out of
  // setup.records before it hands setup over. Reads of view and received take the mutex that lies
  // in them.
  std::shared_ptr<recv::CatalogView> view;
  std::shared_ptr<recv::PendingRequests> pending;
  std::shared_ptr<recv::ReceivedFiles> received;
  transfer::ProgressHandle progress;
  // Resumed bytes are counted per file; the largest seen stands for the session.
  std::shared_ptr<std::atomic<int64_t>> peak_resumed = std::make_shared<std::atomic<int64_t>>(0);
};

size_t saved_count(const recv::ReceivedFiles& r) {
  // The mutex is not mutable, so locking through a const reference needs the cast. That is defined
  // because the object itself is not const; Watch holds it through a pointer to non-const.
  std::lock_guard lk(const_cast<std::mutex&>(r.mu));
  return r.files;
}

uint64_t saved_bytes(const recv::ReceivedFiles& r) {
  std::lock_guard lk(const_cast<std::mutex&>(r.mu));
  return r.bytes;
}

// The asked-for files neither pending nor saved under their final name: those a pause left.
std::vector<uint64_t> given_up(const Options& o, const Watch& w, const std::vector<uint64_t>& asked) {
  // With 0, 1 and 2 asked for, 0 saved and 1 still pending, the result is just 2. The view's lock
  // is held throughout, so a caller must not hold it already.
  std::vector<uint64_t> left;
  std::lock_guard lk(w.view->mu);
  for (uint64_t i : asked) {
    // An index beyond the current view has no file to look at and is passed over.
    if (i >= w.view->files.size()) continue;
    const auto& f = w.view->files[i];
    if (w.pending->contains(recv::pending_key(f))) continue;
    std::error_code ec;
    // The file is looked for under DEST by relative path, or by name when it has none. The error
    // code form does not throw, and a path that cannot be examined counts as absent, so the file
    // is asked for again.
    if (!std::filesystem::exists(std::filesystem::path(o.dest) / (f.rel_path.empty() ? f.name : f.rel_path), ec))
      left.push_back(i);
  }
  return left;
}

// The screens' part: waits for the catalog, asks for the selection, waits until every file
// asked for has settled and closes the requests, which ends the session.
rt::Task<Result<void>> choose_and_wait(const Options& o, Watch w, rt::Sender<recv::RequestList> requests,
                                       rt::Sender<recv::ScreenSignal> signals) {
  auto next_line = Clock::now() + 1s;
  // Called on each turn of the polling loops and does two things at two speeds: the peak is
  // updated each time, the line appears at most once a second. Polling less often could miss a
  // peak, because the counter starts over with the next file.
  auto maybe_progress = [&] {
    const int64_t resumed = w.progress->bytes_resumed.load();
    // A plain load and store are enough, as no other coroutine here writes the peak.
    if (resumed > w.peak_resumed->load()) w.peak_resumed->store(resumed);
    if (Clock::now() < next_line) return;
    // Counted from now and not from the time that was due, so a late call is not followed by a
    // burst of lines.
    next_line = Clock::now() + 1s;
    // What the window's bar shows.
    const transfer::ProgressSnapshot shown = w.progress->snapshot();
    out_line(progress_line(shown.done_bytes, shown.total_bytes, int64_t(saved_count(*w.received))));
  };
  std::vector<uint64_t> wanted;
  // Leaves only when the catalog lists a file. If that never happens, the end of the driver,
  // through the race in receive_run, or the overall timeout stops the wait.
  for (;;) {
    {
      // The lock has its own block so that it is released before the sleep. Held across a
      // suspension it would keep others out of the view, and the coroutine might resume on a
      // different thread than the one that locked it.
      std::lock_guard lk(w.view->mu);
      if (!w.view->files.empty()) {
        for (size_t i = 0; i < w.view->files.size(); ++i) {
          const auto& f = w.view->files[i];
          // Without --select each file is taken; otherwise one matching value is enough.
          bool take = o.select.empty();
          for (const auto& s : o.select) take = take || selected_by(s, f.name, f.rel_path);
          if (take) wanted.push_back(i);
        }
        break;
      }
    }
    maybe_progress();
    co_await rt::sleep_for(10ms);
  }
  if (wanted.empty()) co_return fail("nothing selected: no file of the catalog matches");
  if (o.speed_test) {
    // Cleared first, because the loop below takes a rate above 0 as the sign that the test is
    // over.
    w.progress->speedtest_rate = 0;
    // A list with this one index, the largest uint64_t, stands for the speed test and not for a
    // file.
    recv::RequestList ask{std::numeric_limits<uint64_t>::max()};
    if (!co_await requests.send(std::move(ask)))
      co_return fail("the session ended before the speed test");
    while (w.progress->speedtest_rate.load() <= 0) co_await rt::sleep_for(10ms);
    out_line("speedtest " + std::to_string(w.progress->speedtest_rate.load()));
  }
  // The baseline for both file counts below: just what is saved from here on counts towards the
  // request and towards --pause-at-files.
  const size_t before = saved_count(*w.received);
  const size_t count = wanted.size();
  // wanted is moved away in the next line, but given_up needs the list after a pause.
  const std::vector<uint64_t> asked = wanted;
  if (!co_await requests.send(std::move(wanted))) co_return fail("the session ended before the request");
  // Nothing is pending until the driver has taken up the request, so an empty pending set means
  // finished only once it has been seen filled.
  bool seen_pending = false;
  // Without a pause option the pause counts as done from the start, and both blocks below are
  // skipped.
  bool pause_sent = false, pause_done = o.pause_at_bytes == 0 && o.pause_at_files == 0;
  for (;;) {
    // Either limit triggers the pause, and it is sent once. With --pause-at-files 2 and 5 files
    // saved before the request, it goes out when the count reaches 7.
    if (!pause_done && !pause_sent &&
        ((o.pause_at_bytes > 0 && uint64_t(w.progress->bytes_done.load()) >= o.pause_at_bytes) ||
         (o.pause_at_files > 0 && saved_count(*w.received) - before >= o.pause_at_files))) {
      std::monostate pause;
      pause_sent = co_await signals.send(std::move(pause));
      if (!pause_sent) co_return fail("the session ended before the pause");
    }
    // Stands ahead of the test for the end, since files given up by the pause are no longer
    // pending and would look settled. While given_up finds none, the pause has not taken hold yet
    // or there was nothing left to stop, and the loop goes on.
    if (pause_sent && !pause_done) {
      std::vector<uint64_t> left = given_up(o, w, asked);
      if (!left.empty()) {
        pause_done = true;
        out_line("paused " + std::to_string(left.size()));
        (void)co_await sessiontool::read_stdin_line();
        out_line("resuming");
        // The files the pause left are asked for by the same indices.
        if (!co_await requests.send(std::move(left))) co_return fail("the session ended before the request");
        seen_pending = false;  // the files asked again become pending first
        continue;
      }
    }
    const size_t pending = w.pending->size();
    seen_pending = seen_pending || pending > 0;
    // The second condition covers small files that become pending and settle between two polls:
    // with 3 asked for and none saved before, 3 saved ends the wait although pending was never
    // seen filled. Files that are skipped never reach that count and end it through the first
    // condition.
    if ((seen_pending && pending == 0) || saved_count(*w.received) >= before + count) break;
    maybe_progress();
    co_await rt::sleep_for(10ms);
  }
  // With the channel closed no further request can come, which lets the driver finish; receive_run
  // then joins it.
  requests.close();
  co_return Result<void>{};
}

rt::Task<Result<void>> receive_run(const Options& o) {
  VORNA_CO_TRY_ASSIGN(session::SessionParams params, params_for(o, session::kRoleReceiver));
  std::error_code ec;
  // A folder that already exists is no error, so a run can continue in the DEST of an earlier one.
  std::filesystem::create_directories(o.dest, ec);
  if (ec) co_return fail(o.dest + ": " + ec.message());
  auto ex = co_await boost::asio::this_coro::executor;
  const auto start = Clock::now();
  auto progress = transfer::TransferProgress::create();
  auto [req_tx, req_rx] = rt::channel<recv::RequestList>(16);
  auto [sig_tx, sig_rx] = rt::channel<recv::ScreenSignal>(8);
  recv::ReceiveSessionSetup setup;
  setup.env = session::product_establish_env();
  setup.params = std::move(params);
  setup.peer_wait = o.session.peer_wait;
  setup.destination = std::make_shared<recv::FolderSink>(std::filesystem::path(o.dest));
  setup.progress = progress;
  setup.requests = req_rx;
  setup.signals = sig_rx;
  // Fills in the records that are not set yet. It has to come before the next line, which copies
  // the pointers, and before setup is moved into the driver.
  recv::make_missing_records(setup.records);
  Watch w{setup.records.catalog_view, setup.records.pending, setup.records.received_files, progress};
  setup.status = [](const recv::SessionStatus& s) {
    if (auto* c = std::get_if<recv::StatusConnected>(&s)) {
      out_line("route " + c->route);
      out_line("sas " + c->sas);
      out_kx(c->key_exchange);
    } else if (auto* r = std::get_if<recv::StatusReconnecting>(&s)) {
      // Attempt 1 is the ordinary first connection and is not reported as a reconnect.
      if (r->attempt > 1) out_line("reconnecting " + std::to_string(r->attempt));
    } else if (auto* wt = std::get_if<recv::StatusReconnectWait>(&s)) {
      out_line("reconnect-wait " + std::to_string(wt->delay.count()) + " " +
               core::sanitize_peer_text(wt->reason, 512));
    }
  };
  auto driver = rt::spawn(ex, recv::run_receive_session(std::move(setup)));
  auto joining = driver.join();
  auto screens = choose_and_wait(o, w, req_tx, sig_tx);
  // Whichever ends first decides how to go on. The driver coming first means the session ended
  // before choose_and_wait was done with it.
  auto first = co_await rt::race(std::move(joining), std::move(screens));
  Result<void> result;
  if (first.first) {
    // The outer error is that of the task, the inner one that of the session. Both become the
    // plain result of this run.
    result = *first.first ? std::move(**first.first) : Result<void>(fail(std::move(first.first->error())));
  } else {
    if (!*first.second) {
      // The choice failed, for instance because --select matched nothing. Closing the requests
      // lets the driver wind down, and its own result is dropped so that the reason from
      // choose_and_wait is the one reported.
      req_tx.close();
      result = std::move(*first.second);
      (void)co_await driver.join();
    } else {
      // The requests were closed by choose_and_wait, so the driver is finishing; whether the
      // transfer succeeded is its answer to give.
      auto r = co_await driver.join();
      result = r ? std::move(*r) : Result<void>(fail(std::move(r.error())));
    }
  }
  // On each path above the driver has ended by now, so the counters no longer move.
  Stats st = stats_of(*progress, "receive", int64_t(saved_count(*w.received)), start);
  st.bytes_resumed = std::max(st.bytes_resumed, w.peak_resumed->load());
  // What was saved (or found saved already): a file skipped or left unfinished counts nothing.
  st.bytes_done = int64_t(saved_bytes(*w.received));
  print_notices(*progress);
  out_line(stats_line(st));
  out_line(stages_line(progress->stage_totals(), st.seconds > 0 ? double(st.bytes_moved) / st.seconds : 0, false));
  if (result) out_line("done");
  co_return result;
}


// ---------------------------------------------------------------- sync

// The figures of the connections before the current one (the driver resets the progress
// record at each connection).
struct SyncTotals {
  int64_t bytes_done = 0, bytes_resumed = 0, files = 0;
  // Has to be called while the record still holds the ended connection's figures. With 3 files
  // there and 2 on the next connection, before.files plus the record gives 5.
  void add(const transfer::TransferProgress& p) {
    bytes_done += p.bytes_done.load();
    bytes_resumed += p.bytes_resumed.load();
    files += p.files_finished.load();
  }
};

// The --drop-after switch: the first connection, closed once.
struct DropOnce {
  // Guards conn and done: the connection is stored by the event callback, while close_now can be
  // called from the review or from the dropper task.
  std::mutex mu;
  transport::SharedPeerConn conn;
  bool done = false;
  void close_now(const char* why) {
    std::lock_guard lk(mu);
    // Without a connection nothing happens and done stays false, so a later call can still do the
    // drop.
    if (done || !conn) return;
    done = true;
    out_line(std::string("dropping the connection ") + why);
    conn->close(0, "connection closed for a reconnect");
  }
};

std::string review_line(const std::vector<sync::SyncPlanEntry>& entries) {
  int64_t counts[4] = {0, 0, 0, 0};
  // The kind is used directly as an index, so the order of PlanKind has to match the words below:
  // new, changed, unchanged, blocked. The mask keeps the index inside the four counters.
  for (const auto& e : entries) ++counts[static_cast<size_t>(e.kind) & 3];
  return "review new=" + std::to_string(counts[0]) + " changed=" + std::to_string(counts[1]) +
         " unchanged=" + std::to_string(counts[2]) + " blocked=" + std::to_string(counts[3]);
}

rt::Task<Result<void>> sync_run(const Options& o) {
  VORNA_CO_TRY_ASSIGN(session::SessionParams params, params_for(o, session::kRoleReceiver));
  std::error_code ec;
  std::filesystem::create_directories(o.dest, ec);
  if (ec) co_return fail(o.dest + ": " + ec.message());
  auto ex = co_await boost::asio::this_coro::executor;
  const auto start = Clock::now();
  auto progress = transfer::TransferProgress::create();
  auto drop = std::make_shared<DropOnce>();
  const bool accept = o.review_accept;
  const std::optional<uint32_t> drop_after = o.drop_after;
  auto answer = [accept, drop, drop_after](const std::vector<sync::SyncPlanEntry>& entries) {
    out_line(review_line(entries));
    for (const auto& e : entries)
      if (e.kind == sync::PlanKind::Blocked)
        out_line("blocked " + core::sanitize_peer_text(e.name, 512) + ": " + e.reason);
    // The answer is still returned after the close, so the driver meets the closed connection with
    // the review already decided.
    if (drop_after && *drop_after == 0) drop->close_now("after the review");
    return accept;
  };
  // The driver gets a bare pointer to this hook, so it has to stay in this frame until
  // run_sync_session has returned.
  sync::SyncEventHook hook = sync::answering_hook(ex, answer);

  SyncTotals before;
  sync::SyncRunInputs in;
  in.destination = o.dest;
  in.code = o.code;
  in.signal_url = o.signal_url;
  in.peer_wait = o.session.peer_wait;
  in.progress = progress;
  in.events = &hook;
  in.quick = o.quick;
  // before is captured by reference, which holds because this coroutine awaits the driver and its
  // frame outlives the callbacks.
  in.on_event = [progress, drop, &before](const sync::SyncRunEvent& e) {
    if (auto* c = std::get_if<sync::SyncConnected>(&e)) {
      if (c->reconnected) {
        out_line("reconnected after " + std::to_string(progress->files_finished.load()) + " files");
        // Done after the line above and before anything of the new connection is counted, so the
        // finished files move into before exactly once.
        before.add(*progress);
      } else {
        // Only the first connection is handed to the drop. The reconnected ones are left out, so
        // the switch cannot close them.
        std::lock_guard lk(drop->mu);
        drop->conn = c->conn;
      }
      out_line("route " + recv::route_label(c->relayed, c->transport, c->turn, c->ipv6));
      out_line("sas " + c->sas);
      out_kx(c->key_exchange);
    } else if (auto* r = std::get_if<sync::SyncConnecting>(&e)) {
      if (r->attempt > 1) out_line("reconnecting " + std::to_string(r->attempt));
    } else if (auto* w = std::get_if<sync::SyncRetrying>(&e)) {
      out_line("reconnect-wait " + std::to_string(w->delay.count()) + " " + core::sanitize_peer_text(w->reason, 512));
    }
  };
  sync::SyncDriverEnv env;
  env.connect = sync::session_connect(session::product_establish_env(), std::move(params));

  // Adds the earlier connections to the current one: 300 bytes and 3 files before, then 200 bytes
  // and 1 file, show as 500 bytes and 4 files.
  auto line = [progress, &before] {
    return progress_line(before.bytes_done + progress->bytes_done.load(), progress->bytes_total.load(),
                         before.files + progress->files_finished.load());
  };
  auto ticker = rt::spawn(ex, tick(line));
  std::optional<rt::JoinHandle<void>> dropper;
  if (drop_after && *drop_after > 0) {
    // The lambda captures nothing and gets its values as parameters. Parameters are copied into
    // the coroutine's frame, while captures would be gone with the lambda at the end of this
    // block, long before the task is finished.
    auto watch = [](transfer::ProgressHandle p, std::shared_ptr<DropOnce> d, int64_t files) -> rt::Task<void> {
      while (p->files_finished.load() < files) co_await rt::sleep_for(5ms);
      d->close_now(("after " + std::to_string(files) + " files").c_str());
    };
    dropper = rt::spawn(ex, watch(progress, drop, int64_t(*drop_after)));
  }
  auto running = sync::run_sync_session(std::move(in), std::move(env));
  sync::SyncOutcome outcome = co_await std::move(running);
  ticker.abort();
  // The dropper waits until enough files have arrived. If the sync brings fewer than N, it would
  // poll on forever.
  if (dropper) dropper->abort();
  // The ticker reads `before`, which lives in this frame: wait until it has stopped.
  (void)co_await ticker.join();
  if (dropper) (void)co_await dropper->join();
  // Comes after the driver has returned, as it can use the hook up to that point.
  hook.events.close();

  auto [notices, dropped] = progress->notices();
  for (const auto& n : notices)
    out_line("notice " + core::sanitize_peer_text(n.name, 512) + ": " + core::sanitize_peer_text(n.text, 1024));
  for (const auto& t : progress->take_events()) out_line("report " + t);
  if (outcome)
    for (const auto& [path, kept] : outcome->kept_old_versions) out_line("old-version " + path + " " + kept.string());
  // Printed for a failed sync too: the outcome is tested only after the figures are out. The
  // record covers the last connection alone, hence the sums with before.
  Stats st = stats_of(*progress, "sync", before.files + progress->files_finished.load(), start);
  st.bytes_done += before.bytes_done;
  st.bytes_resumed += before.bytes_resumed;
  // The file bytes that crossed the connection: those written less those found present.
  st.bytes_moved = std::max(st.bytes_moved, st.bytes_done - st.bytes_resumed);
  out_line(stats_line(st));
  if (!outcome) co_return fail(std::move(outcome).error());
  out_line("synced " + std::to_string(outcome->files.size()) + " files");
  out_line("done");
  co_return Result<void>{};
}

}  // namespace

std::string usage_text() { return kUsage; }

std::string stats_line(const Stats& s) {
  char rate[32];
  // The rate is in MiB: 10485760 bytes done in 4 seconds print as 2.50. With no time measured it
  // prints 0.00 and avoids the division.
  std::snprintf(rate, sizeof rate, "%.2f", s.seconds > 0 ? double(s.bytes_done) / 1048576.0 / s.seconds : 0.0);
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", s.seconds);
  return std::string("stats role=") + s.role + " bytes_sent=" + std::to_string(s.bytes_sent) +
         " bytes_moved=" + std::to_string(s.bytes_moved) + " bytes_done=" + std::to_string(s.bytes_done) +
         " bytes_resumed=" + std::to_string(s.bytes_resumed) + " files=" + std::to_string(s.files) +
         " seconds=" + secs + " mib_s=" + rate + " wire_bytes=" + std::to_string(s.wire_bytes) +
         " offered_bytes=" + std::to_string(s.offered_bytes) +
         " run_files=" + std::to_string(s.run_files) + " reconnects=" + std::to_string(s.reconnects) +
         " speedtest_bps=" + std::to_string(s.speedtest_bps);
}

std::string stages_line(const transfer::StageValues& s, double rate, bool sending) {
  std::string out = "stages";
  // Formats one stage. The rate divides by the time that stage was busy, not by the length of the
  // session, so a fast stage that mostly waited still shows its own speed.
  auto field = [&out](const char* name, uint64_t bytes, uint64_t ns) {
    const auto r = diag::stage_rate(int64_t(bytes), int64_t(ns));
    out += std::string(" ") + name + "=" + (r ? std::to_string(int64_t(*r)) : std::string("-"));
  };
  field("read_bps", s.read_bytes, s.read_ns);
  // There is no separate byte count for hashing, so the bytes read are set against the hashing
  // time. Verifying shares the bytes written in the same way.
  field("hash_bps", s.read_bytes, s.hash_ns);
  field("codec_bps", s.cpu_bytes, s.compress_ns);
  field("net_bps", s.net_bytes, s.net_ns);
  field("verify_bps", s.write_bytes, s.verify_ns);
  field("write_bps", s.write_bytes, s.write_ns);
  const std::string key = transfer::bottleneck_key(transfer::classify_bottleneck(s, rate, false, 0, sending));
  // The first three characters of a key are a prefix and are cut off. A key that is not empty has
  // to be at least that long, or substr throws.
  out += " bottleneck=" + (key.empty() ? std::string("-") : key.substr(3));
  return out;
}

std::string progress_line(int64_t done, int64_t total, int64_t files) {
  return "progress " + std::to_string(done) + "/" + std::to_string(total) + " bytes " + std::to_string(files) +
         " files";
}

bool selected_by(std::string_view value, std::string_view name, std::string_view rel_path) {
  // An empty value matches nothing, and the test also protects the call of back() below.
  if (value.empty()) return false;
  // A file without a relative path is matched by name alone. One that has a path is matched by the
  // path: a.txt does not take docs/a.txt, but docs and docs/a.txt do.
  if (rel_path.empty()) return value == name;
  if (value == rel_path) return true;
  std::string folder(value);
  if (folder.back() != '/') folder += '/';
  return rel_path.substr(0, folder.size()) == folder;
}

// The mode has to come first because the loop tests it together with the option. An option of
// another mode, such as --rate after receive, matches no branch and ends as an unknown option.
Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options o;
  std::vector<std::string> positional;
  size_t i = 0;
  if (!args.empty() && args[0] == "--help") {
    o.help = true;
    return o;
  }
  if (args.empty()) return fail("send or receive first");
  if (args[0] == "send") o.mode = Mode::Send;
  else if (args[0] == "receive") o.mode = Mode::Receive;
  else if (args[0] == "sync") o.mode = Mode::Sync;
  else return fail("send or receive first, not " + std::string(args[0]));
  for (i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument and moves i past it, so the loop does not see it again. It is taken
    // as it stands, even if it begins with two dashes.
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return fail(std::string(a) + " needs a value");
      return args[++i];
    };
    auto number = [&](const char* what) -> Result<uint64_t> {
      auto n = digits_value(VORNA_TRY(value()));
      if (!n) return fail(std::string(a) + " takes " + what);
      return *n;
    };
    // The options for reaching the peer and the security level are tried first. They are shared by
    // the three modes and take their values through the same lambda.
    if (VORNA_TRY(sessiontool::take_road_flag(a, value, o.session, o.level))) continue;
    if (a == "--help") {
      // The loop goes on, so a bad argument elsewhere is still reported. Only the checks after the
      // loop are skipped.
      o.help = true;
    } else if (a == "--signal") {
      o.signal_url = std::string(VORNA_TRY(value()));
    } else if (a == "--code" && o.mode == Mode::Send) {
      o.code = std::string(VORNA_TRY(value()));
    } else if (a == "--pq") {
      o.pq = session::parse_pq_mode(VORNA_TRY(value()));
      // The parser gives kNotSet for a word it does not know. The same value in Options means that
      // no --pq was given, so it has to be refused here.
      if (o.pq == core::pq::kNotSet) return fail("--pq is prefer, require or off");
    } else if (a == "--sas") {
      o.sas = std::string(VORNA_TRY(value()));
    } else if (a == "--timeout") {
      const uint64_t n = VORNA_TRY(number("a number of seconds above 0"));
      if (n == 0) return fail("--timeout takes a number of seconds above 0");
      o.timeout = std::chrono::seconds(n);
    } else if (a == "--keep-hash-cache") {
      o.keep_hash_cache = true;
    } else if (a == "--sessions" && o.mode == Mode::Send) {
      const uint64_t n = VORNA_TRY(number("a number above 0"));
      // The upper limit also makes the cast to 32 bits exact.
      if (n == 0 || n > 1000000) return fail("--sessions takes a number above 0");
      o.sessions = uint32_t(n);
    } else if (a == "--rate" && o.mode == Mode::Send) {
      o.rate = VORNA_TRY(number("bytes per second"));
    } else if (a == "--compress" && o.mode == Mode::Send) {
      const std::string_view c = VORNA_TRY(value());
      if (c == "none") o.compression = 0;
      else if (c == "zstd") o.compression = 1;
      else if (c == "lz4") o.compression = 2;
      else return fail("--compress is none, zstd or lz4");
    } else if (a == "--compress-level" && o.mode == Mode::Send) {
      const auto l = VORNA_TRY(value());
      if (l == "fast") o.compress_level = 0;
      else if (l == "default") o.compress_level = 1;
      else if (l == "max") o.compress_level = 2;
      else return fail("--compress-level is fast, default or max");
    } else if (a == "--select" && o.mode == Mode::Receive) {
      o.select.emplace_back(VORNA_TRY(value()));
    } else if (a == "--speed-test" && o.mode == Mode::Receive) {
      o.speed_test = true;
    } else if (a == "--pause-at-bytes" && o.mode == Mode::Receive) {
      o.pause_at_bytes = VORNA_TRY(number("a number of bytes"));
    } else if (a == "--pause-at-files" && o.mode == Mode::Receive) {
      o.pause_at_files = VORNA_TRY(number("a number of files"));
    } else if (a == "--review" && o.mode == Mode::Sync) {
      const std::string_view r = VORNA_TRY(value());
      if (r != "accept" && r != "decline") return fail("--review is accept or decline");
      o.review_accept = r == "accept";
    } else if (a == "--quick" && o.mode == Mode::Sync) {
      o.quick = true;
    } else if (a == "--drop-after" && o.mode == Mode::Sync) {
      const uint64_t n = VORNA_TRY(number("a number of files"));
      // The limit lies below the largest uint32_t, so the cast cannot wrap. 0 is allowed and has
      // its own meaning, the drop at the review.
      if (n > 1000000000) return fail("--drop-after takes a number of files");
      o.drop_after = uint32_t(n);
    } else if (a == "--rescan" && o.mode == Mode::Send) {
      o.rescan = true;
    } else if (a.starts_with("--")) {
      // Two dashes mark an option. An argument with a single dash goes on to the positional ones.
      return fail("unknown option " + std::string(a));
    } else {
      positional.emplace_back(a);
    }
  }
  if (o.help) return o;
  // On the local network the peer is found without the signaling server, so the address may then
  // be absent.
  if (o.signal_url.empty() && !o.session.lan_mode) return fail("--signal is required");
  if (o.mode == Mode::Send) {
    if (positional.empty()) return fail("send needs at least one PATH");
    o.paths = std::move(positional);
  } else {
    // Exactly two, in this order. A third argument is refused, not taken as another folder.
    if (positional.size() != 2) return fail(std::string(args[0]) + " needs CODE and DEST");
    o.code = positional[0];
    o.dest = positional[1];
  }
  return o;
}

int run(const Options& o) {
  // The copy can take the generated code. It also has to outlive block_on, because the coroutines
  // keep references to it and not copies.
  Options opts = o;
  catalog::CatalogHandle cat;
  if (opts.keep_hash_cache) catalog::set_hash_cache_persistence(true);
  if (opts.mode == Mode::Send) {
    // The catalog is built while the first session connects.
    if (opts.code.empty()) opts.code = core::random_base32_code();
    // Printed before any connection is tried, since the receiver needs the code to join.
    out_line("code " + opts.code);
  }
  // The level, the post-quantum choice and the handler are set before the runtime starts, so the
  // first session already finds them in place.
  session::set_security_level(opts.level);
  if (opts.pq != core::pq::kNotSet) session::set_pq_setting(opts.pq);
  install_sas_handler(opts.sas);
  rt::Runtime runtime(rt::kTransferIoWorkers, 4);
  // cat is still empty here, which is what makes send_run build the catalog while it connects.
  auto task = opts.mode == Mode::Send      ? send_run(opts, cat)
              : opts.mode == Mode::Receive ? receive_run(opts)
                                           : sync_run(opts);
  // One limit for the whole run: all sessions of a sender count against it, and so do pauses and
  // questions waiting on stdin.
  auto r = runtime.block_on(rt::with_timeout(opts.timeout, std::move(task),
                                             "timed out after " + std::to_string(opts.timeout.count()) + " s"));
  // Done whatever the result, so hashes computed in a run that failed or timed out are kept for
  // the next one.
  if (opts.keep_hash_cache) catalog::hash_cache_save_now();
  return sessiontool::exit_code_of("vorna-transfer", r);
}

}  // namespace vorna::transfertool
