/*
 * Starts, watches and stops the three activities: a send, a receive and a folder sync. A start
 * checks its input, gathers settings and an identity in prepare(), opens a fresh record and live
 * flag in begin(), then spawns one task that runs the session and reports through a Reporter. Each
 * kind has one slot for its task and one for its flag, and the window reads progress from the
 * shared record. Stopping aborts the task, clears the flag and leaves settle_stop() to wait for
 * what is still ending before the final phase is shown.
 */
#include "vorna/app/runners/runners.hpp"

#include <system_error>
#include <utility>

#include "report.hpp"
#include "sas_routes.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/fanout_lobby.hpp"
#include "vorna/app/runners/send_runner.hpp"
#include "vorna/app/screens/speedtest.hpp"
#include "vorna/app/seed_mirror.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/code.hpp"
#include "vorna/recv/receive_driver.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/send/session_connect.hpp"
#include "vorna/session/params.hpp"
#include "vorna/session/roads.hpp"
#include "vorna/session/room.hpp"
#include "vorna/session/security.hpp"
#include "vorna/speedtest/http.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace vorna::app {

using runners::report;
using Live = std::shared_ptr<const std::atomic<bool>>;

namespace {

// The order must follow the numeric values of ActivityKind, because slot() is the index here as
// well as in the task and flag arrays.
constexpr std::array<std::string_view, 3> kKindNames = {"a send", "a receive", "a folder sync"};

size_t slot(ActivityKind kind) { return static_cast<size_t>(kind); }

// What a connected session shows of its link.
struct LinkShown {
  // Callers fill this struct by position. Several neighbours are plain bools, so swapping two
  // fields would still compile and show the wrong facts.
  std::string sas;
  bool relayed = false;
  bool ipv6 = false;
  uint8_t transport = session::kLinkQuic;
  std::optional<uint16_t> kx_group;
  bool lan = false;
  std::shared_ptr<const std::atomic<uint64_t>> relay_limited = {};
  std::shared_ptr<transport::QuicConnection> quic = {};
};

// Writes the link facts alone: phase, status text and connection time stay as they are, which lets
// the send's link hook use it without declaring the session connected.
void show_link(SessionShared& s, const LinkShown& l) {
  s.sas_code = l.sas;
  s.relay_limited = l.relay_limited;
  s.link_handle = l.quic;
  s.lan = l.lan;
  s.relayed = l.relayed;
  s.ipv6 = l.ipv6;
  // The record knows two transports: 1 for anything QUIC, 2 for the rest.
  s.transport = session::is_quic_transport(l.transport) ? 1 : 2;
  s.kx = l.kx_group ? KxPair{1, *l.kx_group} : KxPair{};
}

void show_connected(SessionShared& s, const LinkShown& l, Instant now) {
  show_link(s, l);
  // Phases written in this code: 1 while starting, seeking a connection again or stopping, 2
  // connected, 3 ended well, 4 failed.
  s.phase = 2;
  s.status_text.clear();
  // Set on every connection, so after a reconnect the time counts from the new link and not from
  // the first one.
  s.connected_at = now;
}

// The code and the route facts of the last connection stay until the next one replaces them.
void show_reconnecting(SessionShared& s, std::string text) {
  s.phase = 1;
  s.status_text = std::move(text);
}

// A failure keeps its message as the status text, a success leaves it empty. The code and route
// facts of the last link stay in the record, but its handle and start time are cleared.
void show_end(SessionShared& s, const Result<void>& r) {
  s.phase = r ? 3 : 4;
  s.status_text = r ? std::string() : r.error().message();
  s.connected_at.reset();
  s.link_handle.reset();
}

// Where one activity reports.
struct Reporter {
  // Copies of a Reporter share the same flag, so clearing it once silences the task and every
  // callback that holds a copy.
  Shared<SessionShared> record;
  RepaintHandle repaint;
  Live live;
  std::shared_ptr<TimeSource> time;

  template <class F>
  void operator()(F&& f) const {
    report(record, repaint, live, std::forward<F>(f));
  }
  void connected(const LinkShown& l) const {
    // The clock is read before the record is locked, so the lock is held just for the assignments.
    const Instant now = time->now();
    (*this)([&](SessionShared& s) { show_connected(s, l, now); });
  }
  void reconnecting(std::string text) const {
    (*this)([&](SessionShared& s) { show_reconnecting(s, std::move(text)); });
  }
};

// What a connected send holds until its session ends.
struct ConnectionHold {
  std::shared_ptr<void> usage;                  // the usage report, finished when dropped
  std::optional<rt::JoinHandle<void>> keeper;   // the room kept joined
  ConnectionHold() = default;
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;
  // The room keeper is a spawned task that would not end with this object by itself, so it is
  // aborted here; the usage report then ends as its member is destroyed.
  ~ConnectionHold() {
    if (keeper) keeper->abort();
  }
};

// The sender's usage report of one receiver's connection; null without a link.
std::shared_ptr<void> sender_usage_report(const boost::asio::any_io_executor& ex, const std::string& signal_url,
                                          const send::ReceiverConnection& rc, const transfer::ProgressHandle& progress,
                                          const settings::ProcessSettings& ps) {
  if (!rc.link) return nullptr;
  return recv::link_usage_report(ex, signal_url, signal::SignalRole::Sender, *rc.link, progress, usage_sharing(ps));
}

// This side's public address, as the echo service sees it, into the progress record (the peer
// info the session sends carries it); a failed lookup leaves it unknown.
rt::Task<void> public_address_lookup(transfer::ProgressHandle progress) {
  auto client = speedtest::http_client_getters()(std::chrono::seconds(6));
  if (!client) co_return;
  if (auto ip = co_await speedtest::lookup_public_address(*client, speedtest_echo_url())) progress->set_public_ip(*ip);
}

// The folder a receive or a sync writes into, made when missing.
Result<void> make_destination(const std::filesystem::path& destination) {
  if (destination.empty()) return fail(std::string(kNoDestinationText));
  std::error_code ec;
  // An existing folder is no error: create_directories then returns false with a clear code, so
  // the code is tested and not the return value.
  std::filesystem::create_directories(destination, ec);
  if (ec) return fail(destination.string() + ": " + ec.message());
  return {};
}

// Keeps the activity's security-code prompts going to the window while the task runs.
rt::Task<void> send_task(SendRunnerJob job, std::shared_ptr<void> prompts) {
  // One post-quantum mode from the first receiver to the last.
  auto pq_hold = session::PqHold::acquire();
  co_await send_session_runner(std::move(job));
  prompts.reset();
}

// A one-to-many send: the web-seed step, then lobby after lobby.
rt::Task<void> fanout_task(FanoutJob job, std::string web_seed_integration, std::shared_ptr<void> prompts) {
  // The installed mirror is set to null; this send's own mirror travels in the job's options
  // instead.
  catalog::install_web_seed_mirror(nullptr);
  std::string failed;
  job.options.web_seed_mirror =
      co_await send_session_seed_mirror(std::move(web_seed_integration), job.catalog, [&](std::string t) { failed = std::move(t); });
  if (!failed.empty()) {
    // A failed web-seed step does not stop the send. Its text is shown at once and also handed to
    // the runner as its first status; the record must be written first, since the move below
    // empties the string.
    report(job.shared, job.repaint, job.live, [&](SessionShared& s) { s.status_text = failed; });
    job.first_status = std::move(failed);
  }
  co_await fanout_runner(std::move(job));
  prompts.reset();
}

// Waits for a stopped activity's tasks to end, then shows `end_phase` unless a newer activity
// has started since.
rt::Task<void> settle_stop(std::optional<rt::JoinHandle<void>> runner, std::shared_ptr<ReceiverTasks> receivers,
                           std::vector<rt::JoinHandle<void>> ending, Shared<SessionShared> record, RepaintHandle repaint,
                           std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t at, uint8_t end_phase,
                           std::shared_ptr<std::atomic<int>> settling) {
  // The handle is taken by reference, which holds because each call is awaited at once while the
  // handle is still owned by this coroutine. Swallowing the exception matters too: one failed task
  // must not keep the others from being awaited or the settling count from going down.
  auto wait = [](const rt::JoinHandle<void>& h) -> rt::Task<void> {
    try {
      (void)co_await h.join();
    } catch (...) {
      // It has ended all the same.
    }
  };
  if (runner) co_await wait(*runner);
  // stop() has already closed this set once. The runner could still add tasks until it ended, so
  // the set is closed again only after the runner has been awaited, and the late handles join the
  // list.
  if (receivers)
    for (auto& h : receivers->close()) ending.push_back(std::move(h));  // started before the runner ended
  for (const auto& h : ending) co_await wait(h);
  record->with([&](SessionShared& s) {
    if (generation->load() != at) return;
    s = SessionShared{};
    s.phase = end_phase;
    if (end_phase == 3) s.status_text = tr("status.disconnected_msg");
  });
  // Pairs with the fetch_add in stop(), so the count is the number of stops still waiting for
  // their tasks.
  settling->fetch_sub(1);
  if (repaint) repaint->request();
}

rt::Task<void> receive_task(recv::ReceiveSessionSetup setup, Reporter show, std::shared_ptr<void> prompts,
                            std::shared_ptr<std::atomic<bool>> succeeded) {
  auto running = recv::run_receive_session(std::move(setup));
  Result<void> r = co_await std::move(running);
  // Stored before the end phase is shown, so whoever reacts to phase 3 already finds the flag set.
  if (r) succeeded->store(true);
  prompts.reset();
  show([&](SessionShared& s) { show_end(s, r); });
}

void push_sync_event(const Shared<std::vector<SyncEvent>>& events, SyncEvent e) {
  events->with([&](std::vector<SyncEvent>& q) { q.push_back(std::move(e)); });
}

// Hands each review of the sync to the activity's record until the sync ends.
rt::Task<void> review_task(rt::Receiver<std::pair<uint64_t, sync::SyncReview>> reviews,
                           Shared<SyncReviewState> state, RepaintHandle repaint,
                           Shared<std::vector<SyncEvent>> events) {
  // The loop ends when the sending side is closed and drained, or when sync_task aborts this task.
  while (auto msg = co_await reviews.recv()) {
    state->with([&](SyncReviewState& st) {
      // The entries are read again for the event below, so they are not moved out here. A new
      // review replaces the state of the one before it, including its reply sender.
      st.entries = msg->second.entries;
      st.reply = std::make_shared<rt::OneshotSender<bool>>(std::move(msg->second.reply));
    });
    // Pushed after the state is filled, so a reader that answers on seeing the event finds the
    // reply sender in place.
    push_sync_event(events, SyncReviewEvent{msg->second.entries});
    if (repaint) repaint->request();
  }
}

// `hook` is where `in` sends its reviews.
rt::Task<void> sync_task(sync::SyncRunInputs in, sync::SyncDriverEnv env, std::unique_ptr<sync::SyncEventHook> hook,
                         rt::Receiver<std::pair<uint64_t, sync::SyncReview>> reviews,
                         std::shared_ptr<const SyncActivity> activity, Reporter show, std::shared_ptr<void> prompts,
                         session::PqHold run_hold) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Reviews need a task of their own, because this coroutine is suspended in the sync run while
  // the run waits for an answer.
  auto answering = rt::spawn(ex, review_task(std::move(reviews), activity->review, show.repaint, activity->events));
  // Filled in by run_sync_session through the pointer passed below. The event wrapper refers to
  // this local, so it must outlive the run, which it does as part of this coroutine's frame.
  sync::SyncJobHandle job;
  // The job is made before the first event; the page reads it through the activity.
  in.on_event = [report = std::move(in.on_event), &job, held = activity->job](const sync::SyncRunEvent& e) {
    // The handle is published before the event is passed on, so the page that handles the event
    // can already reach the job. It is repeated on each event, which changes nothing once set.
    if (job) held->with([&](sync::SyncJobHandle& h) { h = job; });
    if (report) report(e);
  };
  auto running = sync::run_sync_session(std::move(in), std::move(env), &job);
  sync::SyncOutcome outcome = co_await std::move(running);
  // The run reached the hook through a raw pointer, so it could not be released earlier. Closing
  // the channel lets review_task run out of messages.
  hook->events.close();
  prompts.reset();
  // A review the run no longer waits for is not shown.
  activity->review->with([](SyncReviewState& st) { st = {}; });
  // Built now because the outcome is moved away further down; the figures for the finish event are
  // taken before that move for the same reason.
  const Result<void> r = outcome ? Result<void>{} : Result<void>(fail(outcome.error()));
  SyncFinishedEvent end;
  if (outcome) {
    SyncFinish f;
    // A run can succeed without changing anything, so this needs both a job and its confirmation.
    f.applied = job && job->confirmed.load();
    f.updated_files = outcome->files.size();
    f.replaced_files = outcome->kept_old_versions.size();
    if (outcome->old_versions_folder) f.old_versions_dir = outcome->old_versions_folder->string();
    if (job) {
      // The plan belongs to the job and is read under the job's own mutex.
      std::lock_guard lk(job->review_mu);
      f.plan = job->review;
    }
    end.result = std::move(f);
  } else {
    end.result = outcome.error().message();
  }
  // The result is stored first, then the record shows the end, and the finish event comes last, so
  // a reader of that event finds both already up to date.
  if (outcome) activity->result->with([&](std::optional<sync::SyncSuccess>& v) { v = std::move(*outcome); });
  show([&](SessionShared& s) { show_end(s, r); });
  answering.abort();
  push_sync_event(activity->events, std::move(end));
  if (show.repaint) show.repaint->request();
  run_hold.release();  // held from the start, so the whole run keeps one post-quantum mode
}

rt::Task<void> identity_failed(Reporter show, std::string text) {
  show([&](SessionShared& s) {
    s.phase = 4;
    s.status_text = std::move(text);
  });
  co_return;
}

// Turns the outcome of a non-blocking send into a result, so a screen is never held up by a busy
// session. Anything but sent or closed is taken as a full queue: with 64 requests waiting, the
// next one gives "too many requests are waiting".
Result<void> sent(rt::TrySend r, std::string_view what) {
  if (r == rt::TrySend::Sent) return {};
  if (r == rt::TrySend::Closed) return fail("the session has ended");
  return fail("too many " + std::string(what) + " are waiting");
}

}  // namespace

// For a receive this gives "a receive is already running".
std::string already_running_text(ActivityKind kind) {
  return std::string(kKindNames[slot(kind)]) + " is already running";
}

// ---------------------------------------------------------------- the activities

Result<void> ReceiveActivity::request_files(std::vector<uint64_t> indices) const {
  // Asking for nothing succeeds without using up a place in the queue.
  if (indices.empty()) return {};
  return sent(requests_.try_send(std::move(indices)), "requests");
}

Result<void> ReceiveActivity::request_all() const {
  std::vector<uint64_t> all;
  {
    // The lock covers just the count of files and is released before the request is queued. Three
    // files give the indices 0, 1 and 2.
    std::lock_guard lk(records.catalog_view->mu);
    for (uint64_t i = 0; i < records.catalog_view->files.size(); ++i) all.push_back(i);
  }
  // Tested here because request_files() would take an empty list as success and hide that there
  // was nothing to ask for.
  if (all.empty()) return fail("no catalog shown yet");
  return request_files(std::move(all));
}

Result<void> ReceiveActivity::pause() const {
  return sent(signals_.try_send(recv::ScreenSignal{}), "signals");
}

void ReceiveActivity::finish() const { requests_.close(); }

Result<void> SyncActivity::answer_review(bool apply) const {
  // The sender is taken out and the state cleared under one lock, so of two answers to the same
  // review the second finds nothing and fails. The answer itself is sent after the lock is
  // released.
  auto reply = review->with([](SyncReviewState& st) {
    auto r = std::move(st.reply);
    st = {};
    return r;
  });
  if (!reply) return fail("no review is waiting");
  reply->send(apply);
  return {};
}

// ---------------------------------------------------------------- Runners

Runners::Runners(RunnersDeps deps) : deps_(std::move(deps)) {}

// Does not wait for the tasks to end. The settling tasks hold their own handles to the records and
// counters, so they can finish after this object is gone.
Runners::~Runners() {
  for (auto kind : {ActivityKind::Send, ActivityKind::Receive, ActivityKind::Sync}) stop(kind);
}

// A finished task keeps its slot until the next start or stop, so an engaged slot alone does not
// mean the activity is running.
bool Runners::active(ActivityKind kind) const {
  const auto& t = tasks_[slot(kind)];
  return t && !t->is_finished();
}

// Returns without waiting: the record shows the stopping text at once, and settle_stop() writes
// the end phase later. With no task in the slot the record is left untouched, but a task that has
// already finished still goes through the whole stop.
void Runners::stop(ActivityKind kind, uint8_t end_phase) {
  auto& t = tasks_[slot(kind)];
  if (!t) return;
  t->abort();
  std::optional<rt::JoinHandle<void>> runner = std::move(t);
  // Moving from an optional leaves it engaged with an emptied handle, so it has to be reset, or
  // active() would question that handle.
  t.reset();
  std::shared_ptr<ReceiverTasks> receivers;
  if (kind == ActivityKind::Send) receivers = std::move(send_receivers_);
  std::vector<rt::JoinHandle<void>> ending;
  if (receivers) ending = receivers->close();
  // Cleared before the record is reset. A report tests the flag under the record's lock, so it
  // either writes first and is wiped below, or sees false and writes nothing.
  if (auto& live = live_[slot(kind)]) live->store(false);
  const uint64_t at = generation_->load();
  settling_->fetch_add(1);
  record_of(kind)->with([](SessionShared& s) {
    s = SessionShared{};
    s.phase = 1;
    s.status_text = tr("status.stopping");
  });
  if (deps_.repaint) deps_.repaint->request();
  rt::spawn(deps_.executor, settle_stop(std::move(runner), std::move(receivers), std::move(ending), record_of(kind),
                                        deps_.repaint, generation_, at, end_phase, settling_))
      .detach();
}

Shared<SessionShared> Runners::record_of(ActivityKind kind) const {
  switch (kind) {
    case ActivityKind::Send: return deps_.send_session;
    case ActivityKind::Receive: return deps_.receive_session;
    default: return deps_.sync_session;
  }
}

// Session callbacks keep the address of this object, so settings supplied through the dependencies
// must live at least as long as the activities.
settings::ProcessSettings& Runners::process_settings() const {
  return deps_.process_settings ? *deps_.process_settings : settings::ProcessSettings::process();
}

// Reads the switches at the moment of the call. Receive and sync pass it on as a callable, so a
// change made during a session shows at the next call.
diag::UsageSharing usage_sharing(const settings::ProcessSettings& ps) {
  return diag::UsageSharing{ps.share_usage.load(), ps.share_diagnostics.load()};
}

// Empty until the settings hold bench figures.
std::optional<diag::HwCeilings> ledger_ceilings(const settings::ProcessSettings& ps) {
  const auto f = ps.bench_figures();
  if (!f) return std::nullopt;
  return diag::HwCeilings{f->disk_read_bps, f->disk_write_bps, f->hash_bps, f->crypto_bps, f->crypto_chacha_bps};
}

session::EstablishEnv Runners::establish_env() const {
  return deps_.establish ? *deps_.establish : session::product_establish_env();
}

// Does everything that can refuse a start before any record is touched, so a failed call leaves
// the previous activity's display as it was.
Result<Runners::Started> Runners::prepare(ActivityKind kind, std::string code, uint8_t role, bool lan_allowed) const {
  if (active(kind)) return fail(already_running_text(kind));
  // The trimmed text is copied into a new string before the assignment, since the view may point
  // into the very string being replaced.
  code = std::string(utf8::trim_space(code));
  if (code.empty()) return fail(std::string(kNoCodeText));
  Started s;
  // One snapshot serves the whole start, so the post-quantum choice below comes from the same
  // settings as the rest. Without a settings source the defaults apply.
  const settings::SettingsState current = deps_.settings ? deps_.settings() : settings::SettingsState{};
  // The route is looked up only when the caller allows LAN and a lookup was supplied.
  s.settings = VORNA_TRY(activity_settings(current, lan_allowed && deps_.lan_route && deps_.lan_route()));
  // One identity for every connect of the activity; a failure to make it ends the activity
  // with its text once started.
  auto cert = deps_.make_identity ? deps_.make_identity() : transport::generate_self_signed_cert();
  std::shared_ptr<const transport::SessionCert> identity;
  if (cert)
    identity = std::make_shared<const transport::SessionCert>(std::move(*cert));
  else
    s.identity_error = fill_placeholders(tr("status.identity_error"), {{"error", cert.error().message()}});
  // Made before the code is moved into the result below. After a failed identity this receives a
  // null one, and the callers test identity_error before they connect with it.
  s.params = session::make_session_params(s.settings.signal_url, code, role, s.settings.options, std::move(identity));
  s.code = std::move(code);
  // The cipher and post-quantum settings rule the sessions from this start on.
  transport::set_cipher_choice(s.settings.cipher);
  session::set_pq_setting(static_cast<uint8_t>(current.pq));
  return s;
}

std::shared_ptr<std::atomic<bool>> Runners::begin(ActivityKind kind) {
  // Raised before the record is reset: a settling stop of this record either sees the new number
  // and writes nothing, or writes first and is overwritten below.
  generation_->fetch_add(1);
  // Silences late reports of the previous activity before its record is reused; the new one gets a
  // flag of its own, so clearing the old one cannot affect it.
  if (auto& old = live_[slot(kind)]) old->store(false);
  auto live = std::make_shared<std::atomic<bool>>(true);
  live_[slot(kind)] = live;
  record_of(kind)->with([](SessionShared& s) {
    s = SessionShared{};
    s.phase = 1;
  });
  if (deps_.repaint) deps_.repaint->request();
  return live;
}

void Runners::fail_identity(ActivityKind kind, const std::string& text, std::shared_ptr<const std::atomic<bool>> live) {
  Reporter show{record_of(kind), deps_.repaint, std::move(live), deps_.time};
  // Reported from a task, like any other end, so the start still returns an activity and the
  // window learns of the failure from the record.
  tasks_[slot(kind)] = rt::spawn(deps_.executor, identity_failed(std::move(show), text));
}

Result<std::shared_ptr<const SendActivity>> Runners::start_send(std::string code, catalog::CatalogHandle catalog,
                                                               bool lan_allowed, std::function<void()> on_delivered) {
  // prepare() asks this again, but here it comes before the catalog test, so a running send is
  // named as the reason even when the catalog is empty.
  if (active(ActivityKind::Send)) return fail(already_running_text(ActivityKind::Send));
  // A catalog without files is still worth sending when it lists empty folders.
  if (!catalog || (catalog::catalog_snapshot(*catalog).empty() && catalog::catalog_empty_dirs(*catalog).empty()))
    return fail(std::string(kNothingToSendText));
  // A code of nothing but spaces counts as none and gets a random one; prepare() would refuse it.
  if (utf8::trim_space(code).empty()) code = core::random_base32_code();
  Started st = VORNA_TRY(prepare(ActivityKind::Send, std::move(code), session::kRoleSender, lan_allowed));

  auto activity = std::make_shared<SendActivity>();
  activity->code = st.code;
  activity->catalog = std::move(catalog);
  activity->progress = transfer::TransferProgress::create();
  activity->progress->set_rate_limit(st.settings.rate_limit);
  activity->session = deps_.send_session;
  activity->lan = st.params.options.lan_mode;
  auto live = begin(ActivityKind::Send);
  if (!st.identity_error.empty()) {
    fail_identity(ActivityKind::Send, st.identity_error, live);
    send_ = activity;
    return std::shared_ptr<const SendActivity>(activity);
  }
  send::SelectionConfig selection;
  selection.compression = st.settings.compression;
  selection.level_setting = st.settings.compress_level;
  const runners::SasRoute route{activity->code, session::kRoleSender, false, deps_.prompts, deps_.repaint,
                                deps_.tag_target, deps_.pins, deps_.sas_wait};

  // One-to-many needs the setting, no LAN mode and a code without the "t#" prefix. If any of these
  // fails, the send falls through to one receiver at a time.
  if (st.params.options.allow_fanout && !st.params.options.lan_mode && !activity->code.starts_with("t#")) {
    activity->fanout = true;
    // Must follow begin(), whose record reset would wipe it.
    deps_.send_session->with([](SessionShared& s) { s.fanout = true; });
    activity->receivers = std::make_shared<ReceiverTasks>();
    // The activity, the job and this member share one set, which is how stop() reaches the
    // receivers' tasks.
    send_receivers_ = activity->receivers;
    FanoutJob job;
    job.signal_url = st.params.signal_url;
    job.code = activity->code;
    job.connect = [env = establish_env(), params = st.params](const std::string& sub_room) {
      // Each receiver connects with a copy of the parameters under its own sub-room, with fan-out
      // off so that the sub-room serves a single receiver.
      session::SessionParams p = params;
      p.room_code = sub_room;
      p.options.allow_fanout = false;
      return send::session_connector(env, std::move(p));
    };
    // Each receiver's prompts carry its sub-room.
    job.route_prompts = [route](const std::string& sub_room) {
      runners::SasRoute r = route;
      r.code = sub_room;
      return runners::SasRoutes::process().add(std::move(r));
    };
    job.on_connected = [ex = deps_.executor, url = st.params.signal_url, ps = &process_settings()](
                           const send::ReceiverConnection& rc, const transfer::ProgressHandle& progress) {
      return sender_usage_report(ex, url, rc, progress, *ps);
    };
    job.catalog = activity->catalog;
    job.selection = selection;
    job.rate_limit = st.settings.rate_limit;
    job.shared = activity->session;
    job.repaint = deps_.repaint;
    job.live = live;
    job.receivers = activity->receivers;
    auto prompts = runners::SasRoutes::process().add(route);
    tasks_[slot(ActivityKind::Send)] =
        rt::spawn(deps_.executor, fanout_task(std::move(job), st.settings.web_seed_s3, std::move(prompts)));
    send_ = activity;
    return std::shared_ptr<const SendActivity>(activity);
  }

  st.params.options.allow_fanout = false;  // one receiver at a time
  Reporter show{activity->session, deps_.repaint, live, deps_.time};
  SendRunnerJob job;
  job.web_seed_integration = st.settings.web_seed_s3;
  job.catalog = activity->catalog;
  job.progress = activity->progress;
  job.shared = activity->session;
  job.repaint = deps_.repaint;
  job.live = live;
  job.retry_pause = deps_.send_retry_pause;
  job.on_delivered = std::move(on_delivered);
  // Copies what it needs from the parameters now, because they are moved into the connect callback
  // below.
  job.on_connected = [ex = deps_.executor, url = st.params.signal_url, code = st.code, lan = st.params.options.lan_mode,
                      progress = activity->progress,
                      ps = &process_settings()](const send::ReceiverConnection& rc) -> std::shared_ptr<void> {
    rt::spawn(ex, public_address_lookup(progress)).detach();
    auto hold = std::make_shared<ConnectionHold>();
    // An empty hold is still returned, so the caller has an object to keep for the connection
    // either way.
    if (!rc.link) return hold;
    hold->usage = sender_usage_report(ex, url, rc, progress, *ps);
    // A direct link leaves the room: it is kept joined, so a second receiver waits its turn
    // instead of taking the code.
    if (!lan && !rc.link->relayed && !code.starts_with("t#"))
      hold->keeper.emplace(rt::spawn(ex, session::room_keeper(url, code)));
    return hold;
  };
  send::LinkHook on_link = [show, lan = activity->lan](const session::SessionLink& link) {
    LinkShown l{link.sas, link.relayed, link.native_ipv6 == session::kNativeIpv6Yes, link.transport,
                link.conn ? link.conn->kx_group() : std::nullopt, lan, link.shared_counter,
                link.conn ? link.conn->quic_connection() : nullptr};
    show([&](SessionShared& s) { show_link(s, l); });
  };
  job.connect = [env = establish_env(), params = std::move(st.params),
                 on_link = std::move(on_link)](std::chrono::milliseconds peer_wait) {
    // Each attempt works on a fresh copy, so the wait given for one does not carry over to the
    // next.
    session::SessionParams p = params;
    p.options.peer_wait = peer_wait;
    return send::session_connector(env, std::move(p), nullptr, on_link)();
  };
  job.selection = std::move(selection);
  // Registered before the task is spawned, so a prompt raised by the first connection already has
  // its route.
  auto prompts = runners::SasRoutes::process().add(route);
  tasks_[slot(ActivityKind::Send)] = rt::spawn(deps_.executor, send_task(std::move(job), std::move(prompts)));
  send_ = activity;
  return std::shared_ptr<const SendActivity>(activity);
}

Result<std::shared_ptr<const ReceiveActivity>> Runners::start_receive(std::string code,
                                                                      std::filesystem::path destination,
                                                                      bool lan_allowed) {
  Started st = VORNA_TRY(prepare(ActivityKind::Receive, std::move(code), session::kRoleReceiver, lan_allowed));
  // Comes after prepare(), so a refused code creates no folder, and before begin(), so an unusable
  // destination leaves the record alone.
  VORNA_TRY(make_destination(destination));

  auto activity = std::make_shared<ReceiveActivity>();
  activity->code = st.code;
  activity->destination = destination;
  activity->progress = transfer::TransferProgress::create();
  activity->session = deps_.receive_session;
  activity->lan = st.params.options.lan_mode;
  recv::make_missing_records(activity->records);
  // The screens read what is still on request through the progress record.
  activity->progress->attach_pending_requests(activity->records.pending);
  // Both queues are bounded and the screen side does not wait: when 64 requests or 8 signals are
  // pending, the next is refused through sent().
  auto [req_tx, req_rx] = rt::channel<recv::RequestList>(64);
  auto [sig_tx, sig_rx] = rt::channel<recv::ScreenSignal>(8);
  activity->requests_ = std::move(req_tx);
  activity->signals_ = std::move(sig_tx);
  auto live = begin(ActivityKind::Receive);
  if (!st.identity_error.empty()) {
    fail_identity(ActivityKind::Receive, st.identity_error, live);
    receive_ = activity;
    return std::shared_ptr<const ReceiveActivity>(activity);
  }

  Reporter show{activity->session, deps_.repaint, live, deps_.time};
  recv::ReceiveSessionSetup setup;
  setup.env = establish_env();
  // The window's receiver waits as long for its sender as a sender for its receiver.
  setup.peer_wait = st.params.options.peer_wait.value_or(kFirstPeerWait);
  setup.params = std::move(st.params);
  setup.destination = std::make_shared<recv::FolderSink>(destination, std::nullopt, activity->sink_records);
  setup.progress = activity->progress;
  setup.requests = std::move(req_rx);
  setup.signals = std::move(sig_rx);
  setup.records = activity->records;
  setup.sharing = [ps = &process_settings()] { return usage_sharing(*ps); };
  setup.status = [show, lan = activity->lan, ex = deps_.executor,
                  progress = activity->progress](const recv::SessionStatus& status) {
    // The first attempt is not a reconnect: at attempt 1 the record keeps the plain phase 1 from
    // begin(), and from attempt 2 on it shows the reconnecting text. A wait between attempts shows
    // its reason.
    if (auto* c = std::get_if<recv::StatusConnected>(&status)) {
      show.connected({c->sas, c->relayed, c->ipv6, c->transport, c->key_exchange, lan, c->relay_limited, c->quic});
      rt::spawn(ex, public_address_lookup(progress)).detach();
    }
    else if (auto* a = std::get_if<recv::StatusReconnecting>(&status); a && a->attempt > 1)
      show.reconnecting(runners::reconnecting_text());
    else if (auto* w = std::get_if<recv::StatusReconnectWait>(&status))
      show.reconnecting(runners::reconnecting_text(w->reason));
  };
  auto prompts = runners::SasRoutes::process().add(
      {activity->code, session::kRoleReceiver, false, deps_.prompts, deps_.repaint, deps_.tag_target, deps_.pins, deps_.sas_wait});
  tasks_[slot(ActivityKind::Receive)] =
      rt::spawn(deps_.executor, receive_task(std::move(setup), show, std::move(prompts), activity->succeeded));
  receive_ = activity;
  return std::shared_ptr<const ReceiveActivity>(activity);
}

Result<std::shared_ptr<const SyncActivity>> Runners::start_sync(std::string code, std::filesystem::path destination,
                                                                bool quick) {
  Started st = VORNA_TRY(prepare(ActivityKind::Sync, std::move(code), session::kRoleReceiver));
  VORNA_TRY(make_destination(destination));

  auto activity = std::make_shared<SyncActivity>();
  activity->code = st.code;
  activity->destination = destination;
  activity->progress = transfer::TransferProgress::create();
  activity->session = deps_.sync_session;
  auto live = begin(ActivityKind::Sync);
  if (!st.identity_error.empty()) {
    fail_identity(ActivityKind::Sync, st.identity_error, live);
    sync_ = activity;
    return std::shared_ptr<const SyncActivity>(activity);
  }

  Reporter show{activity->session, deps_.repaint, live, deps_.time};
  // Unbounded, so a review is not turned away for lack of room.
  auto [review_tx, review_rx] = rt::unbounded_channel<std::pair<uint64_t, sync::SyncReview>>();
  auto hook = std::make_unique<sync::SyncEventHook>();
  hook->events = std::move(review_tx);
  sync::SyncRunInputs in;
  in.destination = destination;
  in.code = st.code;
  in.signal_url = st.params.signal_url;
  in.peer_wait = st.params.options.peer_wait;
  in.progress = activity->progress;
  // A raw pointer into the hook, which stays valid because sync_task takes over the owner and the
  // object itself does not move.
  in.events = hook.get();
  in.quick = quick;
  in.identity_error = tr("status.identity_error");
  in.cache = deps_.hash_cache;
  in.sharing = [ps = &process_settings()] { return usage_sharing(*ps); };
  in.bench_figures = [ps = &process_settings()] { return ledger_ceilings(*ps); };
  // Each change goes two ways: as an event for the page's queue and, where it alters the link,
  // into the record. A first connecting attempt yields an event but leaves the record as it is.
  in.on_event = [show, events = activity->events, lan = st.params.options.lan_mode](const sync::SyncRunEvent& e) {
    if (auto* c = std::get_if<sync::SyncConnecting>(&e))
      push_sync_event(events, SyncConnectingEvent{c->attempt});
    else if (auto* c = std::get_if<sync::SyncConnected>(&e))
      push_sync_event(events,
                      SyncConnectedEvent{c->sas, c->relayed, c->ipv6, c->transport, c->key_exchange, c->reconnected});
    else if (auto* w = std::get_if<sync::SyncRetrying>(&e))
      push_sync_event(events, SyncReconnectingEvent{w->reason, w->delay, w->attempt});
    if (show.repaint) show.repaint->request();
    if (auto* c = std::get_if<sync::SyncConnected>(&e))
      show.connected({c->sas, c->relayed, c->ipv6, c->transport, c->key_exchange, lan, c->relay_limited,
                      c->conn ? c->conn->quic_connection() : nullptr});
    else if (auto* a = std::get_if<sync::SyncConnecting>(&e); a && a->attempt > 1)
      show.reconnecting(runners::reconnecting_text());
    else if (auto* w = std::get_if<sync::SyncRetrying>(&e))
      show.reconnecting(runners::reconnecting_text(w->reason));
  };
  sync::SyncDriverEnv env;
  // Takes the parameters away, so the signal address, the peer wait and the LAN flag were copied
  // out above.
  env.connect = sync::session_connect(establish_env(), std::move(st.params));
  auto prompts = runners::SasRoutes::process().add(
      {activity->code, session::kRoleReceiver, true, deps_.prompts, deps_.repaint, deps_.tag_target, deps_.pins, deps_.sas_wait});
  // The post-quantum hold is acquired here in the call, right after prepare() set the mode, and
  // not when the task first gets to run.
  tasks_[slot(ActivityKind::Sync)] = rt::spawn(
      deps_.executor, sync_task(std::move(in), std::move(env), std::move(hook), std::move(review_rx), activity, show, std::move(prompts),
                                  session::PqHold::acquire()));
  sync_ = activity;
  return std::shared_ptr<const SyncActivity>(activity);
}

}  // namespace vorna::app
