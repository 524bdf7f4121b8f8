/*
 * Runs one receiving session over a peer connection, from the first catalog pages to the goodbye.
 * open() settles the features, starts the background tasks and asks for the first files; run()
 * then loops over control frames, events and deadlines. Handlers return nullopt to go on, or the
 * outcome that ends the session. A Hello leads to receive_one and a flight to run_flight: both
 * spawn the transfer as a task and serve events until its result comes back on the same queue.
 * Queued positions refer to the catalog in book_, so catalog changes wait while a flight runs.
 */
#include "vorna/recv/session_loop.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/catalog/catalog_conn.hpp"
#include "vorna/catalog/catalog_update.hpp"
#include "vorna/core/features.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/request_end.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/recv/session_control.hpp"
#include "vorna/recv/session_hello.hpp"
#include "vorna/recv/speedtest_recv.hpp"
#include "vorna/rt/race.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"

namespace vorna::recv {
namespace {

namespace asio = boost::asio;
using wire::FrameType;

// A request whose single index is this value asks for a speed test. It cannot collide with a
// catalog position, and in a longer list enqueue_requested_files drops it as out of range.
constexpr uint64_t kSpeedTestAsk = std::numeric_limits<uint64_t>::max();
// The size and the stream count go both into the SpeedTest frame and to the rate meters, so the
// two sides count on the same amount.
constexpr int64_t kSpeedTestSize = 134'217'728;
constexpr int64_t kSpeedTestStreams = 8;
constexpr size_t kFilesPerTrim = 256;
// Catalog changes, the screens' requests and finished receives on their way to the loop.
constexpr size_t kEventQueue = 8;

std::string shown(const core::FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

// The peer's catalog streams as the catalog-update reader wants them.
class CatalogStreams final : public catalog::CatalogConn {
 public:
  explicit CatalogStreams(transport::SharedPeerConn c) : conn_(std::move(c)) {}
  rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> open_uni() override {
    co_return fail("the receiver opens no catalog streams");
  }
  rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> accept_uni() override {
    auto s = co_await conn_->accept_uni();
    if (!s) co_return fail(std::move(s.error()));
    co_return std::unique_ptr<rt::AsyncRead>(std::move(*s));
  }
  rt::Task<void> closed() override { return conn_->closed(); }

 private:
  transport::SharedPeerConn conn_;
};

// Everything but control frames reaches the loop on one queue.
struct Event {
  // kind tells which field holds something: update for Catalog, indices for Request, file for
  // FileDone and flight for FlightDone. The two Closed kinds carry nothing.
  enum class Kind { Catalog, CatalogClosed, Request, RequestsClosed, FileDone, FlightDone } kind = Kind::Catalog;
  CatalogUpdate update;
  std::vector<uint64_t> indices;
  ReceiveFileResult file;
  Result<RequestEnd> flight;
};

// Catalog changes wait while the gate is shut (a flight runs), so a sender that streams them
// is held back by the full channels instead of piling up in the loop.
rt::Task<void> forward_catalogs(rt::Receiver<catalog::CatalogUpdate> from, rt::Sender<Event> to,
                                std::shared_ptr<rt::Watch<bool>> gate) {
  for (;;) {
    auto u = co_await from.recv();
    // The gate is checked after an update was read, so one update at a time is held here while it
    // is shut. The end of the channel does not wait for the gate: CatalogClosed also gets through
    // during a flight.
    if (u && !co_await gate->wait_for([](bool open) { return open; })) co_return;
    Event e;
    if (!u) {
      e.kind = Event::Kind::CatalogClosed;
      (void)co_await to.send(std::move(e));
      co_return;
    }
    e.kind = Event::Kind::Catalog;
    e.update = std::move(*u);
    if (!co_await to.send(std::move(e))) co_return;
  }
}

// There is no gate here, unlike for the catalogs: requests must reach the loop during a receive
// too, since asking again for the running file changes what happens after a pause. The end of the
// screens' channel becomes RequestsClosed, which leads the session to its goodbye.
rt::Task<void> forward_requests(rt::Receiver<std::vector<uint64_t>> from, rt::Sender<Event> to) {
  for (;;) {
    auto r = co_await from.recv();
    Event e;
    if (!r) {
      e.kind = Event::Kind::RequestsClosed;
      (void)co_await to.send(std::move(e));
      co_return;
    }
    e.kind = Event::Kind::Request;
    e.indices = std::move(*r);
    if (!co_await to.send(std::move(e))) co_return;
  }
}

// The result travels on the same queue as requests and catalog changes, so receive_one can wait in
// one place and handles whatever was queued before it first.
rt::Task<void> run_file_task(rt::Task<ReceiveFileResult> t, rt::Sender<Event> to) {
  Event e;
  e.kind = Event::Kind::FileDone;
  e.file = co_await std::move(t);
  (void)co_await to.send(std::move(e));
}

// Waits for the lane's saver: without a limit after a run that went well, 5 s otherwise.
rt::Task<Result<void>> drain_lane(LaneContext& lane, bool ran_well) {
  auto drain = lane.drain_file_saver();
  if (ran_well) co_return co_await std::move(drain);
  co_return co_await rt::with_timeout(std::chrono::seconds(5), std::move(drain));
}

rt::Task<void> run_flight_task(rt::Task<Result<RequestEnd>> t, rt::Sender<Event> to) {
  Event e;
  e.kind = Event::Kind::FlightDone;
  e.flight = co_await std::move(t);
  (void)co_await to.send(std::move(e));
}

// What one wait of the loop gave.
struct Waited {
  std::optional<std::optional<wire::ControlFrame>> frame;  // inner nullopt: the reader ended
  std::optional<Event> event;
  bool timer = false;
};

rt::Task<std::optional<Event>> take_event(rt::Receiver<Event>* ev) { co_return co_await ev->recv(); }
rt::Task<std::optional<wire::ControlFrame>> take_frame(rt::Receiver<wire::ControlFrame>* fr) {
  co_return co_await fr->recv();
}
// Returns false when the time ran out. True with *out still empty means that the event channel has
// ended, so callers must look at both. The pointers have to stay valid until the wait is over;
// wait() keeps their targets in its own frame.
rt::Task<bool> take_event_or_time(rt::Receiver<Event>* ev, std::optional<Event>* out, rt::Clock::time_point until) {
  auto r = co_await rt::race(take_event(ev), rt::sleep_until(until));
  if (r.first) {
    *out = std::move(*r.first);
    co_return true;
  }
  co_return false;
}

// The state of one connection. The handlers run one after another inside run(), while transfers
// and readers are tasks that report through channels. The flight's settle state is reached from
// both sides, which is why it has a mutex of its own.
class Session {
 public:
  explicit Session(SessionLoopInputs& in) : in_(in), progress_(*in.progress), rng_(std::random_device{}()) {}

  rt::Task<SessionOutcome> run();

 private:
  // --- opening and helpers ---
  rt::Task<std::optional<SessionOutcome>> open();
  rt::Task<RequestStart> request_step();
  void publish_catalog();
  void catalog_changed();
  std::optional<rt::Clock::time_point> next_deadline() const;
  void deadlines_while_receiving();
  rt::Task<Waited> wait(bool with_frames);

  // --- events ---
  rt::Task<std::optional<SessionOutcome>> on_frame(wire::ControlFrame f);
  rt::Task<std::optional<SessionOutcome>> on_event(Event e, bool receiving);
  rt::Task<std::optional<SessionOutcome>> on_hello_deadline();
  rt::Task<std::optional<SessionOutcome>> on_peer_info_tick();
  rt::Task<std::optional<SessionOutcome>> install(CatalogUpdate update);
  rt::Task<std::optional<SessionOutcome>> enqueue_requested_files(const std::vector<uint64_t>& indices, bool step);
  rt::Task<std::optional<SessionOutcome>> speed_test();
  // Takes out of `indices` the files the destination already holds with the same content,
  // and books them as saved.
  rt::Task<void> drop_already_saved(std::vector<uint64_t>& indices);
  rt::Task<std::optional<SessionOutcome>> close_bye();
  rt::Task<void> linger_after_failure();

  // --- receiving ---
  rt::Task<std::optional<SessionOutcome>> on_hello(const wire::ControlFrame& f);
  rt::Task<std::optional<SessionOutcome>> receive_one(core::Hello hello, SessionHelloPlan plan, CvList cv,
                                                      uint64_t index);
  rt::Task<std::optional<SessionOutcome>> run_flight();
  rt::Task<std::optional<SessionOutcome>> after_file();
  rt::Task<ReceiveFileResult> call_receive_file(core::Hello hello, SessionHelloPlan plan, CvList cv,
                                                std::optional<std::string> seed, uint64_t index);
  void give_up(const core::FileManifest& m);
  std::optional<signal::PlanLimit> plan_limit() const {
    return in_.tuning.plan ? *in_.tuning.plan : signal::limits_plan();
  }

  SessionLoopInputs& in_;
  transfer::TransferProgress& progress_;
  std::mt19937 rng_;
  asio::any_io_executor ex_;
  std::unique_ptr<transport::PeerSend> send_;
  std::shared_ptr<ControlSend> control_;
  // Holds the catalog, the queue of catalog positions, the file being awaited (in_flight with
  // current) and a flight ready to run (state.flight). The positions have a meaning only together
  // with the catalog in the same book.
  RequestBook book_;
  UnsentFiles unsent_;
  // Files whose Hello did not match the held catalog entry. They wait here until install() looks
  // them up in a newer catalog.
  StaleRequests stale_;
  CatalogPublishPacer pacer_;
  // skip_ and redial_ need the feature on both sides, st_invite_ just the sender's offer. redial_
  // decides whether there is a stream router, and with it the lane for small files.
  bool skip_ = false, st_invite_ = false, redial_ = false, peer_info_sent_ = false;
  bool requests_closed_ = false, catalogs_closed_ = false;
  size_t files_since_trim_ = 0;
  void files_handled(size_t n);
  std::optional<rt::Clock::time_point> peer_info_at_;
  // When the screens last asked again for the file that is being received. receive_one compares it
  // with the time of the last receive activity if the file ends paused.
  std::optional<uint64_t> rerequest_ms_;
  std::shared_ptr<EjectedSeeds> seeds_ = std::make_shared<EjectedSeeds>();
  rt::Receiver<wire::ControlFrame> frames_;
  // The Skip of the file being received, which the control reader keeps out of frames_.
  SenderSkipWatchPtr sender_skips_ = std::make_shared<SenderSkipWatch>();
  rt::Receiver<Event> events_;
  rt::Sender<Event> events_tx_;
  std::optional<RouterHandle> router_;
  std::vector<rt::JoinHandle<void>> tasks_;
  // While a flight runs: its catalog indices, and the catalog changes held until it ends.
  std::set<uint64_t> flight_indices_;
  bool flight_running_ = false;
  // The running flight's settle state and its lock, for the screens' lists meanwhile.
  FlightSettleState* flight_settle_ = nullptr;
  std::mutex* flight_settle_mu_ = nullptr;
  std::vector<CatalogUpdate> held_updates_;
  std::shared_ptr<rt::Watch<bool>> catalog_gate_ = std::make_shared<rt::Watch<bool>>(true);
  // The flag and the gate must change together. The gate holds back updates still in the
  // forwarder; the flag makes on_event set aside those that had already passed it.
  void set_flight_running(bool on) {
    flight_running_ = on;
    catalog_gate_->set(!on);
  }
};

// The order matters: the catalog pages are read from the control stream before the reader task
// takes that stream over, the request switches are set before the first request, and the files
// left from an earlier connection are queued before request_step() picks one. Returns nullopt when
// the session may go on to its loop.
rt::Task<std::optional<SessionOutcome>> Session::open() {
  ex_ = co_await asio::this_coro::executor;
  // 1.
  if (in_.destination) in_.destination->clear_reservations();
  progress_.attach_pending_requests(in_.pending);
  // 2.
  auto bi = co_await accept_control_stream(*in_.conn, in_.tuning.catalog);
  if (!bi) co_return SessionOutcome::failed(bi.error().text);
  send_ = std::move(bi->send);
  std::shared_ptr<rt::AsyncRead> recv(std::move(bi->recv));
  control_ = std::make_shared<ControlSend>(*send_);
  // 3.
  auto cat = co_await read_catalog_pages(*control_, *recv, {}, in_.tuning.catalog);
  if (!cat) co_return SessionOutcome::failed(cat.error().text);
  // 4.
  const auto& offered = cat->features;
  const bool one_shot = core::has_feature_one_shot(offered);
  core::FeatureList own = core::receiver_features();
  skip_ = core::has_feature_skip(offered) && core::has_feature_skip(own);
  // This feature is added to our own list only when the sender offers it; the other entries come
  // from receiver_features().
  if (core::has_feature_catd(offered)) {
    const std::string_view catd[] = {"catd"};
    for (auto& w : core::offered(catd)) own.push_back(w);
  }
  // The environment switch alone is not enough: runs also need the agreed Skip feature.
  const bool runs_env = skip_ && runs_switch_on(env_get("VORNA_RUNS"));
  redial_ = core::has_feature_redial(offered) && core::has_feature_redial(own);
  st_invite_ = core::has_feature_st_invite(offered);
  // 5.
  RequestSwitches sw;
  sw.skip_agreed = skip_;
  sw.runs_on = runs_env;
  sw.sender_one_shot = one_shot;
  sw.sender_runs = core::has_feature_runs(offered);
  // With tagged streams a flight may be asked for in pipelined form (runs of small files).
  sw.redial = redial_;
  set_request_switches(book_, sw, own);
  book_.catalog = std::move(*cat);
  publish_catalog();
  if (redial_) router_ = co_await spawn_stream_router(in_.conn);
  // 6.
  auto [ev_tx, ev_rx] = rt::channel<Event>(kEventQueue);
  events_ = ev_rx;
  events_tx_ = ev_tx;
  auto [cat_tx, cat_rx] = rt::channel<catalog::CatalogUpdate>(catalog::kCatalogUpdateQueue);
  auto streams = std::make_shared<CatalogStreams>(in_.conn);
  tasks_.push_back(rt::spawn(ex_, catalog::read_catalog_updates(streams, cat_tx)));
  tasks_.push_back(rt::spawn(ex_, forward_catalogs(cat_rx, events_tx_, catalog_gate_)));
  auto [fr_tx, fr_rx] = rt::channel<wire::ControlFrame>(kControlQueue);
  frames_ = fr_rx;
  // From here on this task is the reader of the control stream. It could not start earlier, as
  // read_catalog_pages took its frames from the same stream.
  tasks_.push_back(rt::spawn(ex_, control_reader_task(recv, fr_tx, sender_skips_)));
  tasks_.push_back(rt::spawn(ex_, forward_requests(in_.requests, events_tx_)));
  if (st_invite_) peer_info_at_ = rt::deadline_after(in_.tuning.peer_info_tick);
  // 7.
  if (st_invite_) {
    // This Select names no file, it just carries our features. The lock is kept until the frame is
    // written, so that frames of other writers on the control stream cannot get in between.
    core::Select s;
    s.features = own;
    auto hold = co_await control_->lock.lock();
    (void)co_await wire::write_frame(control_->stream, FrameType::Select, byte_vector_of(core::file_request_to_json(s)));
  }
  // 8.
  if (size_t n = requeue_pending_after_reconnect(*in_.pending, book_.catalog, book_.queue, progress_); n > 0)
    diag::line("[receiver] reconnected — resuming " + std::to_string(book_.queue.size()) + " unfinished download(s)");
  // 9.
  auto r = co_await request_step();
  // A connection lost during the opening counts as a failure, while the handlers of the running
  // session report the same loss as a plain end.
  if (r == RequestStart::ConnectionLost) co_return SessionOutcome::failed("send select: connection lost");
  co_return std::nullopt;
}

rt::Task<RequestStart> Session::request_step() {
  // Either a single file is now awaited or a flight stands in book_.state.flight; run() looks for
  // the flight at the top of its next pass.
  auto r = co_await request_next(book_, *control_, progress_, unsent_);
  if (r == RequestStart::Started) {
    // Starts the clock for the hello deadline, which next_deadline() and run() measure from here.
    book_.request_start = rt::Clock::now();
    // A one-shot sender's later files drop out of the pending requests with their notice
    // (a pass over every pending key, so only once there are such files).
    if (unsent_.size() != 0)
      in_.pending->retain([&](const PendingKey& k) {
        // FileKey is filled with the name before the relative path, the reverse of PendingKey. The
        // texts are copied into it, as the pending key just views them.
        return !unsent_.contains(FileKey{std::string(k.name), std::string(k.rel_path), static_cast<int64_t>(k.size)});
      });
  }
  co_return r;
}

void Session::publish_catalog() {
  if (in_.catalog_view && in_.receive_rows) publish_catalog_to_screens(*in_.catalog_view, *in_.receive_rows, book_.catalog);
  // The pacer is told even when no screens are attached, so that its due time does not depend on
  // them.
  pacer_.shown(rt::Clock::now());
}

void Session::catalog_changed() {
  // The pacer decides whether the change is shown at once. Otherwise it is left to pacer_.due(),
  // which run() and deadlines_while_receiving() watch.
  if (pacer_.changed(book_.catalog.files.size(), rt::Clock::now()) && in_.catalog_view && in_.receive_rows)
    publish_catalog_to_screens(*in_.catalog_view, *in_.receive_rows, book_.catalog);
}

// The earliest of the deadlines that apply, or nullopt when none does. With a request sent at 100
// s, a hello_deadline of 20 s and a pacer due at 105 s, the result is 105 s; without the pacer it
// is 120 s.
std::optional<rt::Clock::time_point> Session::next_deadline() const {
  std::optional<rt::Clock::time_point> d = pacer_.due();
  auto take = [&](rt::Clock::time_point t) {
    if (!d || t < *d) d = t;
  };
  // A running flight watches its own silence.
  if (book_.in_flight && book_.request_start && !flight_running_) take(*book_.request_start + in_.tuning.hello_deadline);
  if (peer_info_at_ && !peer_info_sent_) take(*peer_info_at_);
  return d;
}

// While a file or flight is being received: every deadline that passed is moved on, or the
// next wait would end at once (PeerInfo waits until the receive has ended).
void Session::deadlines_while_receiving() {
  const auto now = rt::Clock::now();
  // The hello deadline needs no moving here: both receive paths clear request_start before they
  // begin to wait.
  if (auto d = pacer_.due(); d && *d <= now) publish_catalog();
  if (peer_info_at_ && !peer_info_sent_ && *peer_info_at_ <= now) peer_info_at_ = rt::deadline_after(in_.tuning.peer_info_tick);
}

// with_frames is false while a file or flight is being received. Frames then stay in frames_,
// where the flight's own task reads them or where they wait until the single file has ended. The
// result can also be empty, when the event channel has ended; callers simply go round again.
rt::Task<Waited> Session::wait(bool with_frames) {
  Waited w;
  // Whatever is ready is taken first, starting at a random queue.
  const bool frames_first = with_frames && (rng_() & 1);
  if (frames_first)
    if (auto f = frames_.try_recv()) {
      w.frame.emplace(std::move(*f));
      co_return w;
    }
  if (auto e = events_.try_recv()) {
    w.event = std::move(*e);
    co_return w;
  }
  if (with_frames && !frames_first)
    if (auto f = frames_.try_recv()) {
      w.frame.emplace(std::move(*f));
      co_return w;
    }
  // Without a deadline the wait runs until a frame or an event comes.
  const auto until = next_deadline().value_or(rt::Clock::time_point::max());
  if (with_frames) {
    std::optional<Event> ev;
    auto r = co_await rt::race(take_frame(&frames_), take_event_or_time(&events_, &ev, until));
    // The first level of r.first says that the frame side finished, the second whether it brought
    // a frame. An ended reader therefore gives a set w.frame with nothing inside, which run()
    // takes as the end of the session.
    if (r.first) w.frame.emplace(std::move(*r.first));
    // ev is looked at by itself, not through r.second, so an event that was taken while the frame
    // side finished first is not lost.
    if (ev) w.event = std::move(ev);
    if (r.second && !*r.second && !ev) w.timer = true;
    // A frame taken while the event side also ended is handled first; the event is kept.
    co_return w;
  }
  std::optional<Event> ev;
  if (co_await take_event_or_time(&events_, &ev, until)) w.event = std::move(ev);
  else w.timer = true;
  co_return w;
}

// Puts a catalog change into the book and brings everything that depends on positions or entries
// in line: first the book itself, then the pending requests, then the stale files, and last the
// screens. Must not run during a flight, whose files are known by their old positions.
rt::Task<std::optional<SessionOutcome>> Session::install(CatalogUpdate update) {
  auto r = co_await apply_catalog_update(book_, std::move(update), *control_, progress_, unsent_);
  if (!r) co_return SessionOutcome::failed(r.error().text);
  if (*r == UpdateOutcome::ConnectionLost) co_return SessionOutcome::ended();
  // Keys of files no longer offered leave the pending requests.
  in_.pending->retain_listed(book_.catalog.files,
                             [](const PendingKey&, std::optional<uint64_t> at) { return at.has_value(); });
  // Files whose Hello no longer matched are asked for again under their new positions.
  if (!stale_.empty()) {
    auto resolved = stale_.resolve(book_.catalog.files);
    std::vector<std::string> gone;
    // A stale file that the new catalog lacks is dropped from the pending requests and named to
    // the user, since nothing would ask for it again.
    for (const auto& g : resolved.gone) {
      in_.pending->remove(PendingKey{g.rel_path, g.name, static_cast<uint64_t>(g.size)});
      gone.push_back(no_longer_offered_notice(g.rel_path.empty() ? g.name : g.rel_path));
    }
    if (!gone.empty()) progress_.add_names(gone);
    // A position already queued or being received is not added twice: with 5 in the queue and 5
    // and 7 resolved, just 7 is appended.
    for (uint64_t i : resolved.indices)
      if (std::find(book_.queue.begin(), book_.queue.end(), i) == book_.queue.end() &&
          !(book_.in_flight && book_.current == i))
        book_.queue.push_back(i);
    // While a file is in flight, the new positions wait in the queue until after_file() takes the
    // next step.
    if (!resolved.indices.empty() && !book_.in_flight) {
      auto s = co_await request_step();
      if (s == RequestStart::ConnectionLost) co_return SessionOutcome::ended();
    }
  }
  catalog_changed();
  co_return std::nullopt;
}

// Adds the screens' requests to the queue. step is false when the caller is still receiving or
// will call request_step() itself; the files are then just queued. Positions outside the catalog
// and repeats are dropped without a notice.
rt::Task<std::optional<SessionOutcome>> Session::enqueue_requested_files(const std::vector<uint64_t>& indices, bool step) {
  // One bit per catalog file: asked for already, or taken now.
  const size_t listed = book_.catalog.files.size();
  std::vector<bool> taken(listed, false);
  auto take = [&](uint64_t i) {
    if (i < listed) taken[i] = true;
  };
  // With 10 files listed, 3 in the queue and 5 in flight, a request for 3, 5, 7, 7 and 12 keeps
  // just 7: 3 and 5 are marked here, the second 7 by the loop below, and 12 is out of range.
  for (uint64_t i : book_.queue) take(i);
  if (book_.in_flight && book_.current) take(*book_.current);
  for (uint64_t i : flight_indices_) take(i);
  std::vector<uint64_t> kept;
  for (uint64_t i : indices) {
    if (i >= listed || taken[i]) continue;
    taken[i] = true;
    kept.push_back(i);
  }
  // Done before the totals are extended, so files that are already at the destination are neither
  // counted in the batch nor entered as pending.
  if (!kept.empty()) co_await drop_already_saved(kept);
  if (!kept.empty()) {
    // Puts this request into catalog order, whatever order the screens sent. Earlier requests keep
    // their place in front of it.
    std::sort(kept.begin(), kept.end());
    int64_t bytes = 0;
    for (uint64_t i : kept) bytes += book_.catalog.files[i].size;
    progress_.batch_extend(static_cast<int64_t>(kept.size()), bytes);
    for (uint64_t i : kept) in_.pending->insert(book_.catalog.files.entry(i));
    if (!book_.catalog.empty_dirs.empty() && in_.destination) {
      auto problems = in_.destination->create_empty_dirs(book_.catalog.empty_dirs);
      if (!problems.empty()) progress_.add_names(problems);
    }
    book_.queue.insert(book_.queue.end(), kept.begin(), kept.end());
  }
  RequestStart r = RequestStart::Nothing;
  if (step) r = co_await request_step();
  if (r == RequestStart::ConnectionLost) co_return SessionOutcome::ended();
  // Nothing was asked for by this call, so the selection is refreshed here from the current file
  // and the queue, which now holds the added files.
  if (r == RequestStart::Nothing && !kept.empty())
    progress_.set_selection(book_.in_flight ? book_.current : std::nullopt,
                            std::vector<uint64_t>(book_.queue.begin(), book_.queue.end()));
  co_return std::nullopt;
}

rt::Task<void> Session::drop_already_saved(std::vector<uint64_t>& indices) {
  auto dest = in_.destination;
  // Without a destination there is nothing to compare with, and in sync mode the list is left as
  // it came.
  if (!dest || dest->sync_mode()) co_return;
  std::vector<CatalogEntry> files;
  files.reserve(indices.size());
  // The entries are collected before the check starts, so the blocking work reads its own list and
  // not the book.
  for (uint64_t i : indices) files.push_back(book_.catalog.files.entry(i));
  // Reads each file of the same size already at the destination, off the loop's thread; only
  // the ones found are listed, by their position among `indices`.
  auto check = [dest, files = std::move(files)]() {
    std::vector<std::pair<size_t, std::filesystem::path>> saved;
    FolderSink::SavedLook look;
    for (size_t k = 0; k < files.size(); ++k) {
      auto comps = rel_path_components(shown(*files[k]));
      // A name that cannot be split into path components is not looked up; its file stays in the
      // list and is requested as usual.
      if (!comps) continue;
      if (auto at = dest->already_saved(*comps, *files[k], look)) saved.emplace_back(k, std::move(*at));
    }
    return saved;
  };
  auto saved = co_await rt::spawn_blocking(std::move(check));
  if (saved.empty()) co_return;
  // Indexed by the place in indices, not by catalog position: with indices 4, 9 and 11 and a hit
  // at place 1, file 9 is booked as saved and 4 and 11 remain.
  std::vector<bool> found(indices.size(), false);
  for (const auto& [k, path] : saved) {
    found[k] = true;
    // The session waited for the check: its catalog is the one the check read.
    const auto& m = book_.catalog.files[indices[k]];
    // The name comes from the peer, so it is passed through sanitize_peer_text before it reaches
    // the log.
    diag::linef("[receiver] %s is already in the destination \xe2\x80\x94 not fetched again",
                core::sanitize_peer_text(shown(m), 512).c_str());
    if (in_.received_files)
      record_saved_path(*in_.received_files, path.string(), uint64_t(std::max<int64_t>(m.size, 0)));
  }
  std::vector<uint64_t> still;
  for (size_t k = 0; k < indices.size(); ++k)
    if (!found[k]) still.push_back(indices[k]);
  indices = std::move(still);
}

// Asks the sender for a speed test, at our own wish or on its invitation. It runs just when
// nothing is in flight or queued, because it resets the shared progress. The measuring goes on as
// a background task, so the loop is free again at once.
rt::Task<std::optional<SessionOutcome>> Session::speed_test() {
  if (book_.in_flight || !book_.queue.empty()) co_return std::nullopt;
  const std::string body = core::speed_test_to_json(core::SpeedTest{kSpeedTestSize, kSpeedTestStreams});
  Result<void> w;
  {
    auto hold = co_await control_->lock.lock();
    w = co_await wire::write_frame(control_->stream, FrameType::SpeedTest, byte_vector_of(body));
  }
  if (!w) co_return SessionOutcome::ended();
  progress_.reset();
  tasks_.push_back(rt::spawn(ex_, spawn_rate_meters(kSpeedTestSize, kSpeedTestStreams, in_.conn, in_.progress,
                                                    router_ ? router_->router : nullptr)));
  co_return std::nullopt;
}

namespace {
// Ends the control stream and waits for the peer to close the connection.
rt::Task<void> end_control_and_wait(std::shared_ptr<ControlSend> control, transport::SharedPeerConn conn) {
  {
    // The lock covers the shutdown alone and is released before the wait for the peer, which may
    // take long.
    auto hold = co_await control->lock.lock();
    (void)co_await control->stream.shutdown();
  }
  co_await conn->closed();
}

// Reads the control stream's frames until its reader ends.
rt::Task<void> drain_frames(rt::Receiver<wire::ControlFrame>* frames) {
  for (;;) {
    auto f = co_await frames->recv();
    if (!f) co_return;
  }
}
}  // namespace

// The orderly end, used once the screens' request channel has closed and no receive is running.
// The connection is closed after the peer finished its side or bye_linger ran out, whichever comes
// first.
rt::Task<std::optional<SessionOutcome>> Session::close_bye() {
  {
    auto hold = co_await control_->lock.lock();
    (void)co_await control_->stream.shutdown();
  }
  // Closing at once can drop control data still unsent (a QUIC close discards it), so the
  // sender gets a while to read the last frames and end its side of the control stream.
  auto peer_done = drain_frames(&frames_);
  (void)co_await rt::select_timeout(in_.tuning.bye_linger, std::move(peer_done));
  in_.conn->close(0, "bye");
  co_return SessionOutcome::ended();
}

// The caller closes the connection after a failure, which would discard an error frame still
// unsent: the control stream is ended and the sender gets a while to read it and leave.
rt::Task<void> Session::linger_after_failure() {
  (void)co_await rt::select_timeout(in_.tuning.bye_linger, end_control_and_wait(control_, in_.conn));
}

// Takes a file out of the pending requests and out of the batch totals in one go, so the two stay
// in agreement. The book is not touched: callers clear the current file themselves.
void Session::give_up(const core::FileManifest& m) {
  in_.pending->remove(pending_key(m));
  progress_.batch_remove_file(m.size);
}

rt::Task<std::optional<SessionOutcome>> Session::on_hello_deadline() {
  // Cleared first, or the same deadline would fire again on the next pass.
  book_.request_start.reset();
  if (!book_.in_flight) co_return std::nullopt;
  book_.in_flight = false;
  auto idx = book_.current;
  book_.current.reset();
  // The position is checked against the catalog as it is now before an entry is read. Without an
  // entry there is no notice, and the next request still goes out.
  if (idx && *idx < book_.catalog.files.size()) {
    const auto& m = book_.catalog.files[*idx];
    give_up(m);
    progress_.add_names({shown(m) +
                         ": the sender did not start this file (it may have been removed) — request it again if it "
                         "is still listed"});
  }
  auto r = co_await request_step();
  if (r == RequestStart::ConnectionLost) co_return SessionOutcome::ended();
  co_return std::nullopt;
}

rt::Task<std::optional<SessionOutcome>> Session::on_peer_info_tick() {
  // Set again before the early returns, so a tick that finds the session busy or our public
  // address unknown is tried again later. After one frame was written, peer_info_sent_ stops the
  // ticks.
  peer_info_at_ = rt::deadline_after(in_.tuning.peer_info_tick);
  if (book_.in_flight || !book_.queue.empty()) co_return std::nullopt;
  auto ip = progress_.public_ip();
  if (!ip) co_return std::nullopt;
  const std::string body = core::peer_info_to_json(core::PeerInfo{*ip});
  Result<void> w;
  {
    auto hold = co_await control_->lock.lock();
    w = co_await wire::write_frame(control_->stream, FrameType::PeerInfo, byte_vector_of(body));
  }
  if (!w) co_return SessionOutcome::ended();
  peer_info_sent_ = true;
  co_return std::nullopt;
}

// Handles a control frame while nothing is being received. A Hello that cannot be read ends the
// session, whereas a bad Catalog, PeerInfo or Skip is ignored, as are frame types without a case
// here.
rt::Task<std::optional<SessionOutcome>> Session::on_frame(wire::ControlFrame f) {
  const auto text = core::as_text(f.payload);
  switch (f.type) {
    case FrameType::Hello: co_return co_await on_hello(f);
    case FrameType::ProtoError: co_return SessionOutcome::failed(core::proto_error_from_slice(text));
    case FrameType::Catalog: {
      // One page, checked as every page is: its files and empty folders, each at most 4,096.
      auto c = core::parse_catalog(text);
      // add_page gives a value when it objects to the page, which is then dropped and the held
      // catalog stays in use.
      if (!c || core::CatalogIntake{}.add_page(*c, f.payload.size())) co_return std::nullopt;
      co_return co_await install(CatalogUpdate(std::move(*c)));
    }
    case FrameType::SpeedTestInvite: co_return co_await speed_test();
    case FrameType::PeerInfo: {
      if (auto p = core::parse_peer_info(text)) {
        // The address is parsed just to check it; text that is not an IP address is not stored.
        boost::system::error_code ec;
        (void)asio::ip::make_address(p->pub_ip, ec);
        if (!ec) progress_.set_peer_ip(p->pub_ip);
      }
      co_return std::nullopt;
    }
    case FrameType::Skip: {
      if (!skip_ || !book_.in_flight || !book_.current) co_return std::nullopt;
      auto s = core::parse_skip(text);
      // Skip counts only for the file being awaited, so a late one for an earlier file cannot drop
      // the current one. The sign is tested before the cast, as -1 would turn into the largest
      // unsigned value.
      if (!s || s->index < 0 || static_cast<uint64_t>(s->index) != *book_.current) co_return std::nullopt;
      const uint64_t idx = *book_.current;
      book_.in_flight = false;
      book_.current.reset();
      book_.request_start.reset();
      if (idx < book_.catalog.files.size()) {
        const auto& m = book_.catalog.files[idx];
        give_up(m);
        progress_.add_notices({transfer::Notice{shown(m), sender_failure_text(s->message), 0}});
      }
      auto r = co_await request_step();
      if (r == RequestStart::ConnectionLost) co_return SessionOutcome::ended();
      co_return std::nullopt;
    }
    default: co_return std::nullopt;
  }
}

// receiving says that a file or flight is running. In that case no new request is sent and the
// session is not closed from here; after_file() does both once the receive has ended.
rt::Task<std::optional<SessionOutcome>> Session::on_event(Event e, bool receiving) {
  switch (e.kind) {
    case Event::Kind::Catalog:
      // This update had passed the gate before it was shut. It is kept in order of arrival and
      // installed at the end of run_flight(). During a single file, updates are installed straight
      // away.
      if (flight_running_) {
        held_updates_.push_back(std::move(e.update));
        co_return std::nullopt;
      }
      co_return co_await install(std::move(e.update));
    case Event::Kind::CatalogClosed: catalogs_closed_ = true; co_return std::nullopt;
    // During a receive this is just remembered, so the running file can still finish; after_file()
    // then says goodbye.
    case Event::Kind::RequestsClosed:
      requests_closed_ = true;
      if (receiving) co_return std::nullopt;
      co_return co_await close_bye();
    case Event::Kind::Request: {
      // Recognised before the normal path, which would drop the value as out of range. During a
      // receive the wish for a speed test is ignored.
      const bool lone_ask = e.indices.size() == 1 && e.indices[0] == kSpeedTestAsk;
      if (lone_ask) {
        if (receiving) co_return std::nullopt;
        co_return co_await speed_test();
      }
      if (receiving && book_.current &&
          std::find(e.indices.begin(), e.indices.end(), *book_.current) != e.indices.end())
        rerequest_ms_ = transfer::process_now_ms();
      // flight_settle_ is set just while a flight runs. The flight's task settles files under the
      // same mutex, so the note cannot fall into the middle of that.
      if (receiving && flight_settle_) {
        std::lock_guard lk(*flight_settle_mu_);
        note_asked_again(*flight_settle_, e.indices, transfer::process_now_ms());
      }
      // The running file counts as taken and is not queued a second time here. The time noted
      // above is what can bring it back after a pause.
      co_return co_await enqueue_requested_files(e.indices, !receiving);
    }
    // The receive loops pick their result out before they call this, so nothing is left to do for
    // these kinds.
    case Event::Kind::FileDone:
    case Event::Kind::FlightDone: co_return std::nullopt;
  }
  co_return std::nullopt;
}

rt::Task<std::optional<SessionOutcome>> Session::on_hello(const wire::ControlFrame& f) {
  auto hello = core::parse_hello(core::as_text(f.payload));
  if (!hello) co_return SessionOutcome::failed(hello.error().text);
  // Empty when no file is in flight, which check_session_hello turns into a refusal. That is why
  // *awaited can be read without a further check once the refusal has been handled.
  std::optional<uint64_t> awaited = book_.in_flight ? book_.current : std::nullopt;
  const bool quic = in_.conn->quic_connection() != nullptr;
  auto verdict = check_session_hello(*hello, awaited, book_.catalog, plan_limit(), quic);
  if (auto* r = std::get_if<RunRefusal>(&verdict)) {
    // The sender gets the short protocol message, while the outcome carries the text for our side.
    // run() lingers after a failure so that this frame can still arrive.
    co_await send_proto_error(*control_, r->reply.code, r->reply.message);
    co_return SessionOutcome::failed(r->text);
  }
  const uint64_t index = *awaited;
  if (std::holds_alternative<HelloMismatch>(verdict)) {
    // The sender's list changed: with Skip the file is asked for again after the update.
    auto stale = co_await check_hello_entry(*control_, progress_, hello->manifest, book_.catalog.files[index], index,
                                            skip_);
    if (!stale) co_return SessionOutcome::failed(stale.error().text);
    if (*stale) stale_.add(**stale);
    // The file is no longer awaited, so the session can ask for the next one at once. The stale
    // file comes back through install().
    book_.in_flight = false;
    book_.current.reset();
    book_.request_start.reset();
    auto r = co_await request_step();
    if (r == RequestStart::ConnectionLost) co_return SessionOutcome::ended();
    co_return std::nullopt;
  }
  auto plan = std::get<SessionHelloPlan>(verdict);
  CvList cv;
  if (hello->cv_layer) {
    // The layer is expected as the very next control frame, so it is taken straight from frames_
    // without going through wait(). This has to happen before the receive starts, as its input
    // carries the layer.
    auto next = co_await frames_.recv();
    if (!next) co_return SessionOutcome::failed("connection lost: control closed before the cv layer");
    auto layer = co_await read_cv_layer(*next, *control_, hello->manifest);
    if (!layer) co_return SessionOutcome::failed(layer.error().text);
    cv = std::move(*layer);
  }
  auto job = receive_one(std::move(*hello), plan, std::move(cv), index);
  co_return co_await std::move(job);
}

// Gathers what receive_file needs from the session, for single files and for a flight's files
// alike. The arguments are taken by value because the task may run on while the caller serves
// other events.
rt::Task<ReceiveFileResult> Session::call_receive_file(core::Hello hello, SessionHelloPlan plan, CvList cv,
                                                       std::optional<std::string> seed, uint64_t index) {
  ReceiveFileInput r;
  // Set just when Skip was agreed, so that receive_file knows the position the sender would name.
  if (skip_) r.skip_index = static_cast<int64_t>(index);
  r.web_seed_url = std::move(seed);
  r.conn = in_.conn;
  r.control = control_;
  r.sink = in_.destination;
  r.manifest = hello.manifest;
  r.progress = in_.progress;
  r.pause = in_.signals;
  r.ejected_seeds = seeds_;
  r.lane_streams = plan.lanes;
  r.cv_layer = std::move(cv);
  if (router_) r.router = router_->router;
  r.file_nonce = plan.nonce;
  r.cv_mode = hello.cv;
  r.fec_mode = hello.fec;
  r.codec = plan.codec;
  r.sender_skip = sender_skips_;
  r.tuning = in_.tuning.receive_file;
  auto job = receive_file(std::move(r));
  co_return co_await std::move(job);
}

rt::Task<std::optional<SessionOutcome>> Session::receive_one(core::Hello hello, SessionHelloPlan plan, CvList cv,
                                                             uint64_t index) {
  // Looked up before the first wait: a catalog installed during the receive may move the file to
  // another position.
  const RequestedFile due = requested_file(book_.catalog, index);
  // 1. Web seed.
  std::optional<std::string> seed;
  if (due.web_seed) {
    const std::string url = *due.web_seed;
    // An address that does not pass the check is left out, and the file is received without a web
    // seed.
    if (co_await vet_web_seed_url(url)) seed = url;
  }
  // 2.
  book_.request_start.reset();
  // Copied because hello is moved into the job below, while the name and size are still needed to
  // book the result.
  const core::FileManifest manifest = hello.manifest;
  progress_.reset();
  progress_.chunks_total = manifest.chunk_count;
  progress_.bytes_total = manifest.size;
  rerequest_ms_.reset();
  // 9. Modification time.
  if (due.mtime_ms >= 1 && in_.destination)
    if (auto parts = rel_path_components(manifest.rel_path.empty() ? manifest.name : manifest.rel_path))
      in_.destination->remember_mtime(*parts, due.mtime_ms);
  // 10. The file runs as a task of its own while the loop serves the screens and catalogs.
  auto job = call_receive_file(std::move(hello), plan, std::move(cv), std::move(seed), index);
  auto task = rt::spawn(ex_, run_file_task(std::move(job), events_tx_));
  std::optional<ReceiveFileResult> done;
  while (!done) {
    // Frames are not taken here. Those that arrive meanwhile stay in frames_ for run().
    auto w = co_await wait(false);
    if (w.timer) {
      deadlines_while_receiving();
      continue;
    }
    if (!w.event) continue;
    if (w.event->kind == Event::Kind::FileDone) {
      done = std::move(w.event->file);
      break;
    }
    auto handled = on_event(std::move(*w.event), true);
    if (auto end = co_await std::move(handled)) {
      // The session is over, so the transfer is stopped and not waited for. The file stays among
      // the pending requests.
      task.abort();
      co_return end;
    }
  }
  // Outcomes.
  const PendingKey key = pending_key(manifest);
  if (*done) {
    in_.pending->remove(key);
    // Success has two forms: with a path the file was saved and is settled in the batch, without
    // one nothing was written and it is taken out of the totals.
    if (const auto& path = **done) {
      progress_.remove_notice(shown(manifest));
      progress_.batch_settle(manifest.size);
      if (in_.received_files)
        record_saved_path(*in_.received_files, path->string(), uint64_t(std::max<int64_t>(manifest.size, 0)));
      if (in_.receive_rows) mark_saved_row(*in_.receive_rows, index, manifest, path->string());
    } else {
      progress_.reset();
      progress_.batch_remove_file(manifest.size);
    }
  } else if (done->error().text == kPausedText) {
    // A paused file leaves the pending requests and the totals. If it was asked for again in time,
    // enqueue_requested_files enters it anew below.
    in_.pending->remove(key);
    progress_.reset();
    progress_.batch_remove_file(manifest.size);
    const uint64_t activity = progress_.receive_activity_ms.load();
    const auto again = rerequest_ms_;
    // Cleared before the file is queued again: as the current file it would count as taken and the
    // new request would be dropped.
    book_.in_flight = false;
    book_.current.reset();
    // The new request must not be older than the last receive activity. With activity at 5000 ms,
    // a request at 5200 ms brings the file back, and one at 4800 ms does not.
    if (again && activity >= 1 && *again >= activity) {
      // Searched by key, since the catalog may have changed during the transfer and index may now
      // name another file.
      for (uint64_t i = 0; i < book_.catalog.files.size(); ++i)
        if (pending_key(book_.catalog.files[i]) == key) {
          const std::vector<uint64_t> again_one{i};
          if (auto end = co_await enqueue_requested_files(again_one, false)) co_return end;
          break;
        }
    }
  } else {
    // Any other error ends the session. The key stays pending, so the file can be queued again
    // after a reconnect.
    co_return SessionOutcome::failed(done->error().text);
  }
  files_handled(1);
  co_return co_await after_file();
}

// Every file leaves thousands of short-lived allocations spread over the allocator's
// per-thread arenas, which keep the freed pages: without handing them back now and then the
// receiver's footprint grows with the number of files.
void Session::files_handled(size_t n) {
  files_since_trim_ += n;
  // Counted over single files and flights together. The counter restarts at 0: 200 files and then
  // a flight of 100 give one trim at 300, and the 44 above the limit are not carried over.
  if (files_since_trim_ < kFilesPerTrim) return;
  files_since_trim_ = 0;
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

// The common end of a single file and a flight. The book is cleared first, then the next request
// goes out. If the screens have closed their channel and the step put nothing in flight, the
// session says goodbye.
rt::Task<std::optional<SessionOutcome>> Session::after_file() {
  book_.in_flight = false;
  book_.current.reset();
  book_.request_start.reset();
  rerequest_ms_.reset();
  auto r = co_await request_step();
  if (r == RequestStart::ConnectionLost) co_return SessionOutcome::ended();
  if (requests_closed_ && !book_.in_flight) co_return co_await close_bye();
  co_return std::nullopt;
}

// Receives a group of files asked for together. Its task gets pointers to locals of this function,
// so the function may not return before that task has ended. Afterwards the files are booked by
// how the flight ended, and the catalog changes held back meanwhile are installed.
rt::Task<std::optional<SessionOutcome>> Session::run_flight() {
  Flight flight = std::move(*book_.state.flight);
  // Taken out of the book, or run() would start the same flight again on its next pass.
  book_.state.flight.reset();
  book_.request_start.reset();
  std::vector<CatalogEntry> manifests;
  int64_t chunks = 0, bytes = 0;
  for (const auto& f : flight.files) {
    // Kept by position in the flight, the numbering that settle, the end position and the booking
    // below use. Catalog positions are kept apart in settle.index.
    manifests.push_back(f.manifest);
    chunks += f.manifest->chunk_count;
    bytes += f.manifest->size;
  }
  progress_.reset();
  progress_.chunks_total = chunks;
  progress_.bytes_total = bytes;
  std::mutex settle_mu;
  FlightSettleState settle;
  settle.done.assign(flight.files.size(), false);
  for (const auto& f : flight.files) settle.index.push_back(f.catalog_index);
  FlightSettleContext sc{&manifests, in_.pending.get(), &settle_mu, &settle, &progress_, in_.received_files.get(),
                         in_.receive_rows.get()};

  rt::Receiver<std::monostate> pause = in_.signals;
  bool paused_by_file = false;
  FileRequestContext ctx;
  ctx.files = &flight.files;
  ctx.frames = &frames_;
  ctx.pause = &pause;
  ctx.control = control_.get();
  ctx.progress = &progress_;
  // Books one file by its position in the flight. Saved and NotSaved go through
  // settle_received_file, and a text given with NotSaved is written to the log. Files passed over
  // are marked done by hand in the last branch.
  ctx.settle = [&](size_t pos, SettleKind kind, const std::string& path) {
    if (kind == SettleKind::Saved) {
      settle_received_file(sc, pos, path);
    } else if (kind == SettleKind::NotSaved) {
      settle_received_file(sc, pos, std::nullopt);
      if (!path.empty()) progress_.log_line(shown(*manifests[pos]), path, manifests[pos]->chunk_count, manifests[pos]->size);
    } else {
      // The sender passed it over; run_file_request already took it off the totals.
      in_.pending->remove(pending_key(*manifests[pos]));
      // frontier is the first position not yet done. With positions 0 and 2 done it stands at 1;
      // once 1 is done as well, it moves on to 3.
      std::lock_guard lk(settle_mu);
      if (!settle.done[pos]) settle.done[pos] = true;
      while (settle.frontier < settle.done.size() && settle.done[settle.frontier]) ++settle.frontier;
    }
  };
  ctx.receive_file = [this](FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
    SessionHelloPlan p{a.plan.lanes, a.plan.file_tag, a.plan.codec};
    CvList cv;
    if (a.cv_layer) cv = std::make_shared<const std::vector<core::Hash32>>(std::move(*a.cv_layer));
    // A file received through this path shows its own progress: the totals set for the whole
    // flight are replaced by those of this one file.
    progress_.reset();
    progress_.chunks_total = a.hello.manifest.chunk_count;
    progress_.bytes_total = a.hello.manifest.size;
    auto job = call_receive_file(std::move(a.hello), p, std::move(cv), std::move(a.web_seed), a.catalog_index);
    auto r = co_await std::move(job);
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return std::optional<std::string>();
    co_return std::optional<std::string>((*r)->string());
  };
  ctx.read_cv_layer = [this](wire::ControlFrame f, const core::FileManifest& m) -> rt::Task<Result<std::vector<core::Hash32>>> {
    auto read = read_cv_layer(f, *control_, m);
    auto l = co_await std::move(read);
    if (!l) co_return fail(std::move(l).error());
    co_return std::vector<core::Hash32>(**l);
  };
  ctx.vet_web_seed = [](std::string url) -> rt::Task<bool> {
    auto vet = vet_web_seed_url(std::move(url));
    co_return co_await std::move(vet);
  };
  ctx.quic = in_.conn->quic_connection() != nullptr;
  ctx.early_close = true;
  ctx.plan = plan_limit();
  ctx.paused = &paused_by_file;
  // The flight applies this limit itself, which is why next_deadline() leaves the hello deadline
  // out while one runs.
  ctx.silence = in_.tuning.hello_deadline;
  // Small files ride the lane of the stream router when the flight went out pipelined.
  std::unique_ptr<LaneContext> lane;
  std::deque<size_t> settle_order;
  if (router_) {
    StreamRouterPtr router = router_->router;
    // The router is captured by value, so the callbacks share its ownership and do not depend on
    // router_.
    ctx.release_tag = [router](const core::FileNonce& tag) { router->release(tag); };
    ctx.pipe = flight.pipe;
    ctx.runs = flight.batch;
    // The lane is made on demand. It may still be empty after the flight, so it is checked before
    // draining.
    ctx.make_lane = [this, router] {
      return std::make_unique<LaneContext>(ex_, in_.conn, control_, in_.destination, router, in_.progress,
                                           in_.tuning.lane);
    };
    ctx.lane = &lane;
    ctx.settle_order = &settle_order;
  }
  // The flight runs as a task of its own while the loop serves the screens; catalog changes
  // wait until it has ended.
  for (const auto& f : flight.files) flight_indices_.insert(f.catalog_index);
  // Set before the task is spawned, so the gate is shut and requests for files of this flight
  // count as taken from the start.
  set_flight_running(true);
  flight_settle_ = &settle;
  flight_settle_mu_ = &settle_mu;
  auto job = run_file_request(ctx);
  auto task = rt::spawn(ex_, run_flight_task(std::move(job), events_tx_));
  std::optional<Result<RequestEnd>> finished;
  while (!finished) {
    auto w = co_await wait(false);
    if (w.timer) {
      deadlines_while_receiving();
      continue;
    }
    if (!w.event) continue;
    if (w.event->kind == Event::Kind::FlightDone) {
      finished = std::move(w.event->flight);
      break;
    }
    auto handled = on_event(std::move(*w.event), true);
    if (auto stop = co_await std::move(handled)) {
      // The task is not just aborted but also waited for: it still points to ctx, settle and the
      // lane, which go away when this function returns.
      task.abort();
      (void)co_await task.join();
      set_flight_running(false);
      flight_settle_ = nullptr;
      co_return stop;
    }
  }
  set_flight_running(false);
  // Cleared before settle goes out of scope, so that on_event cannot reach it through an old
  // pointer.
  flight_settle_ = nullptr;
  // From here on files of this flight may be queued again, which the paused case below relies on.
  flight_indices_.clear();
  auto end = std::move(*finished);
  // Files still in the lane's saver are waited for (briefly after a failure) and booked in
  // hand-over order; the first failed one fails the session. A file that stopped the saver
  // does so even when the connection ended first (a sender leaves on the error it was sent).
  if (lane) {
    std::optional<std::string> failure, stopped_on;
    auto drained = co_await drain_lane(*lane, end.has_value());
    if (!drained) failure = drained.error().text;
    // The loop goes on after a failure, so files that did get saved are still booked. The first
    // failure is the one reported.
    while (auto s = lane->try_settled_file()) {
      auto booked = settle_lane_outcome(*s, flight.files, settle_order, ctx.settle);
      if (booked) continue;
      if (!failure) failure = booked.error().text;
      if (!stopped_on && booked.error().text != kSaverStoppedText) stopped_on = booked.error().text;
    }
    lane.reset();
    // When the flight itself failed, the error that stopped the saver is reported in place of the
    // flight's error. When the flight went well, the first failure of the saver decides.
    if (!end && stopped_on) co_return SessionOutcome::failed(*stopped_on);
    if (end && failure) co_return SessionOutcome::failed(*failure);
  }
  if (!end) co_return SessionOutcome::failed(end.error().text);
  if (end->kind == RequestEnd::Kind::Paused) {
    co_await send_proto_error(*control_, "paused", "paused by client");
  }
  if (flight.req && end->kind != RequestEnd::Kind::ClosedBySender) {
    auto closed = co_await await_request_outcome(frames_, *flight.req, in_.tuning.pause_discard);
    if (!closed) co_return SessionOutcome::failed(closed.error().text);
  }
  progress_.batch_add_bytes(static_cast<int64_t>(settle.settled_bytes));
  // The first position the flight did not get to. If the sender closes a flight of 5 files at
  // position 3, files 3 and 4 are given up and named to the user.
  const size_t p = end->position;
  if (end->kind == RequestEnd::Kind::ClosedBySender) {
    std::vector<std::string> lines;
    for (size_t i = p; i < flight.files.size(); ++i) {
      give_up(*manifests[i]);
      lines.push_back(shown(*manifests[i]) + ": the sender did not send this file — request it again if it is still listed");
    }
    if (!lines.empty()) progress_.add_names(lines);
  } else if (end->kind == RequestEnd::Kind::Paused && p < flight.files.size()) {
    // Still under the flight's own list: the catalog changes held meanwhile move these along
    // with the rest of the queue.
    const PausedFlight booked = book_paused_flight(settle, p, progress_.receive_activity_ms.load());
    // They go to the front, in their own order: 4 and 5 put before a queue holding 9 give 4, 5, 9.
    book_.queue.insert(book_.queue.begin(), booked.requeue.begin(), booked.requeue.end());
    // These are positions in the flight, whereas requeue and again hold catalog positions.
    for (size_t i : booked.given_up) give_up(*manifests[i]);
    if (booked.again) {
      const std::vector<uint64_t> again_one{*booked.again};
      if (auto stop = co_await enqueue_requested_files(again_one, false)) co_return stop;
    }
  }
  // Catalog changes that came during the flight.
  auto held = std::move(held_updates_);
  held_updates_.clear();
  for (auto& u : held)
    if (auto stop = co_await install(std::move(u))) co_return stop;
  files_handled(flight.files.size());
  co_return co_await after_file();
}

// A pass runs a waiting flight or handles one wait, then looks at the deadlines. When the loop is
// left, the background tasks are stopped whatever the outcome was.
rt::Task<SessionOutcome> Session::run() {
  std::optional<SessionOutcome> end = co_await open();
  while (!end) {
    if (book_.state.flight) {
      end = co_await run_flight();
      continue;
    }
    auto w = co_await wait(true);
    if (w.frame) {
      // The control reader has ended, so no further Hello can come. This is a plain end, not a
      // failure.
      if (!*w.frame) {
        end = SessionOutcome::ended();
        break;
      }
      auto handled = on_frame(std::move(**w.frame));
      end = co_await std::move(handled);
      // One wait can bring both a frame and an event. The event was already taken from its queue
      // and would be lost if it were not handled here.
      if (!end && w.event) {
        auto also = on_event(std::move(*w.event), false);
        end = co_await std::move(also);
      }
    } else if (w.event) {
      auto handled = on_event(std::move(*w.event), false);
      end = co_await std::move(handled);
    }
    // Deadlines that passed, also while frames or events keep coming.
    if (end || book_.state.flight) continue;
    const auto now = rt::Clock::now();
    if (auto d = pacer_.due(); d && *d <= now) publish_catalog();
    if (book_.in_flight && book_.request_start && !flight_running_ &&
        *book_.request_start + in_.tuning.hello_deadline <= now)
      end = co_await on_hello_deadline();
    if (!end && peer_info_at_ && !peer_info_sent_ && *peer_info_at_ <= now) end = co_await on_peer_info_tick();
  }
  // control_ is still null when the control stream could not be accepted, and then there is
  // nothing to send or wait for.
  if (end->kind == SessionOutcome::Kind::Failed && control_) co_await linger_after_failure();
  for (auto& t : tasks_) t.abort();
  // The router's two tasks are not in tasks_, so they have to be stopped separately.
  if (router_) {
    router_->accepting.abort();
    router_->expiry.abort();
  }
  co_return std::move(*end);
}

}  // namespace

// The inputs live in this coroutine's frame, because Session just keeps a reference to them. They
// stay valid until run() has been awaited to its end.
rt::Task<SessionOutcome> receive_session_loop(SessionLoopInputs in) {
  Session s(in);
  co_return co_await s.run();
}

}  // namespace vorna::recv
