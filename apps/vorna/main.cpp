// The program a person starts: process-wide set-up, the command line as a launch intent, and
// the window.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "vorna/account/session_store.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/launch.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/gui/desktop.hpp"
#include "vorna/gui/shell.hpp"
#include "vorna/platform/known_folders.hpp"
#include "vorna/platform/local_socket.hpp"

namespace {

using namespace vorna;

// Test switch VORNA_GUI_TEST_COMMANDS: lines on standard input act on the state at the next
// frame, so that the window tests can make the window post a notification.
//   notify TITLE|BODY      a notification (toast, and a desktop one while unfocused)
//   dialog NAME            opens a dialog: connection, diag-clear, reset-profile, stop, or
//                          security-level (the first-run window: no level chosen)
//   activity-cards         two received packages, cloud and storage transfers, and the
//                          Activity page open
//   vpn-adapter NAME       the adapter list of eth0 and NAME, and the start page open
//   speedtest STATE        a network test running, failed or done, and its page open
//   cloud-account USER TOKEN  an account signed in whose cloud token is TOKEN
//   firewall missing|ready the firewall record as a probe on a system with per-program rules
//                          would leave it: on, with this program's rules missing or present
//   cloud-token TOKEN [USER]  an account (USER, else window-test) signed in, its session
//                          stored, whose hosted-cloud calls (Request page, share links,
//                          branding, cloud speed test) carry this bearer token
//   share PATH             the share dialog for that Nubra file, as the file browser's Share… opens it
//   tag-account ACCOUNT TOKEN  the account active with TOKEN for the signaling server and the
//                          @tag service (as a sign-in would leave them)
class TestCommands {
 public:
  explicit TestCommands(app::RepaintHandle repaint) : repaint_(std::move(repaint)) {
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back(line);
        }
        if (repaint_) repaint_->request();
      }
    }).detach();
  }
  // The session watch's ticks: none while a tag-account account is held, whose session is not
  // stored (the watch would make it inactive again).
  app::TickSource session_ticks() const {
    return [inner = app::interval_ticks(app::kSessionWatchPeriod), held = holding_] { return held_tick(inner, held); };
  }

  void apply(app::AppState& app, app::WindowHost& host) {
    // A watch round already under way when the account was set may still have cleared it.
    if (held_account_ && core::active_account() != held_account_) {
      core::set_active_account(*held_account_);
      signal::set_signal_token(held_token_);
    }
    std::vector<std::string> lines;
    {
      std::lock_guard lk(mu_);
      lines.swap(lines_);
    }
    for (const std::string& l : lines) {
      std::istringstream in(l);
      std::string cmd;
      in >> cmd;
      std::string rest;
      std::getline(in >> std::ws, rest);
      if (cmd == "notify") {
        size_t bar = rest.find('|');
        app::notify(app, host, rest.substr(0, bar), bar == std::string::npos ? "" : rest.substr(bar + 1),
                    app::ShowActivity{});
      } else if (cmd == "tag-account") {
        std::istringstream words(rest);
        std::string account, token;
        words >> account >> token;
        core::set_active_account(account);
        signal::set_signal_token(token);
        // The held account's dials carry its token, not the sign-in's.
        signal::set_signal_token_provider(signal::SignalTokenProvider([token] { return held_token(token); }));
        held_account_ = account;
        held_token_ = token;
        holding_->store(true);
        app.tags.client_options.token = [token]() -> rt::Task<Result<std::string>> { co_return token; };
        app.tags.tag.cached_client.reset();
        app.tags.tag.client_url.clear();
      } else if (cmd == "dialog") {
        if (rest == "connection") app.dialog = app::Dialog::Connection;
        else if (rest == "diag-clear") app.dialog = app::Dialog::DiagClear;
        else if (rest == "reset-profile") app.dialog = app::Dialog::ResetProfile;
        else if (rest == "stop") app.dialog = app::Dialog::StopConfirm;
        else if (rest == "security-level") app.settings.security_profile.reset();
      } else if (cmd == "activity-cards") {
        auto package = [](std::string id, std::string sender, std::string name, uint64_t files, uint64_t bytes) {
          cloud::Package p;
          p.id = std::move(id);
          p.sender_name = std::move(sender);
          p.package_name = std::move(name);
          p.status = cloud::PackageStatus::Complete;
          p.files = files;
          p.bytes = bytes;
          p.created_at = p.completed_at.emplace(1767225600);
          p.path = "Requests/" + *p.package_name;
          return p;
        };
        app.request_page.packages = {package("p1", "Ana", "Holiday photos", 12, 40'000'000),
                                     package("p2", "Bo", "Contract.pdf", 1, 180'000)};
        app.cloud_ui.running_transfers = 2;
        app.storages.transfers.resize(1);
        app::open_overlay(app, app::Overlay::Activity);
      } else if (cmd == "vpn-adapter") {
        auto addr = [](std::string name, const char* a) {
          return nat::RankedAddr{std::move(name), 2, boost::asio::ip::make_address(a), true, false};
        };
        app.local_adapters = {addr("eth0", "192.168.1.20"), addr(rest, "10.8.0.2")};
        app.vpn_note_dismissed = false;
        app::open_overlay(app, app::Overlay::Start);
      } else if (cmd == "speedtest") {
        // The records a run writes, as a run in that state leaves them.
        {
          std::lock_guard lk(app.tools.live->m);
          app.tools.live->error.reset();
          app.tools.live->live_bps = rest == "running" ? 52e6 : 0;
          app.tools.live->phase = rest == "running" ? speedtest::SpeedtestPhase::Download
                                  : rest == "failed" ? speedtest::SpeedtestPhase::Failed
                                                     : speedtest::SpeedtestPhase::Done;
          if (rest == "failed") app.tools.live->error = "connect: no route to host";
        }
        if (rest == "done") {
          speedtest::SpeedtestReport r;
          r.ping_ms = 12.0;
          r.server = "https://speedtest.vorna.app";
          r.streams = 8;
          r.secs = 10;
          r.download_bps = 118e6;
          r.upload_bps = 41e6;
          r.finished_at = static_cast<uint64_t>(app.time->wall_ms());
          std::lock_guard lk(app.tools.history->m);
          app.tools.history->reports.insert(app.tools.history->reports.begin(), r);
        }
        app::open_overlay(app, app::Overlay::Speedtest);
      } else if (cmd == "cloud-token") {
        std::istringstream words(rest);
        std::string token, user;
        words >> token >> user;
        if (user.empty()) user = "window-test";
        // Stored as a sign-in stores it, so that the session watch keeps the account.
        account::Stored stored;
        stored.refresh_token = "window-test";
        stored.subject = stored.username = user;
        stored.issuer = "http://127.0.0.1:9";
        stored.client_id = "vorna";
        (void)account::token_store()->write(account::kSessionKey, account::write_stored_json(stored));
        app.account->with([&](app::AccountState& a) {
          a.subject = user;
          a.user = user;
          ++a.generation;
        });
        rest = token;
        auto factory = [token = rest](const std::string& address) {
          cloud::CloudClientOptions o;
          o.token = [token]() -> rt::Task<Result<std::string>> { co_return token; };
          return cloud::cloud_client_new(address, std::move(o));
        };
        app.request_page.client_factory = factory;
        app.request_page.cached_client.reset();
        app.shares.client_factory = factory;
        app.shares.cached_client.reset();
        app.cloud_tab.client_options.token = [token = rest]() -> rt::Task<Result<std::string>> { co_return token; };
        app.cloud_tab.client.reset();
        app.branding.client_options = cloud::CloudClientOptions{};
        app.branding.client_options->token = app.cloud_tab.client_options.token;
      } else if (cmd == "share") {
        app::open_share_dialog(app, rest, false);
      } else if (cmd == "cloud-account") {
        std::istringstream words(rest);
        std::string user, token;
        words >> user >> token;
        app.cloud_tab.client_options.token = [token]() -> rt::Task<Result<std::string>> { co_return token; };
        app.cloud_tab.client.reset();
        app.account->with([&](app::AccountState& a) {
          a.user = user;
          ++a.generation;
        });
      } else if (cmd == "firewall") {
        app.firewall->with([&](app::FirewallStatus& f) {
          f.probe_done = true;
          f.firewall_on = true;
          f.rules_present = rest == "ready";
        });
      }
    }
  }

 private:
  static rt::Task<std::optional<std::string>> held_token(std::string token) { co_return token; }
  static rt::Task<void> held_tick(app::TickSource inner, std::shared_ptr<std::atomic<bool>> held) {
    do co_await inner();
    while (held->load());
  }

  app::RepaintHandle repaint_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<std::atomic<bool>> holding_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> held_account_;  // window thread only
  std::string held_token_;
};

// Takes the command lines that later launches hand over while this window runs; the window
// thread carries them out between frames.
class HandoffListener {
 public:
  explicit HandoffListener(platform::LocalSocketServer server)
      : server_(std::move(server)), thread_([this] { listen(); }) {}
  HandoffListener(const HandoffListener&) = delete;
  HandoffListener& operator=(const HandoffListener&) = delete;
  ~HandoffListener() {
    stop_ = true;
    thread_.join();
  }
  void set_repaint(app::RepaintHandle r) {
    std::lock_guard lk(mu_);
    repaint_ = std::move(r);
  }
  std::vector<std::vector<std::string>> take() {
    std::lock_guard lk(mu_);
    return std::exchange(pending_, {});
  }

 private:
  void listen() {
    while (!stop_) {
      auto msg = server_.next_message(std::chrono::milliseconds(200));
      if (!msg) continue;
      auto args = app::handoff_args(*msg);
      if (!args) continue;
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(*args));
      if (repaint_) repaint_->request();
    }
  }
  platform::LocalSocketServer server_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  app::RepaintHandle repaint_;
  std::vector<std::vector<std::string>> pending_;
  std::thread thread_;
};

void carry_out(app::AppState& app, const app::LaunchIntent& intent) {
  if (auto* files = std::get_if<app::LaunchFiles>(&intent)) {
    app::set_page(app, app::Page::Send);
    app::add_send_paths(app, files->paths);
  } else if (auto* link = std::get_if<app::LaunchReceiveCode>(&intent)) {
    app::set_page(app, app::Page::Receive);
    app.code = link->code;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const app::LaunchIntent intent = app::launch_intent_from_args(args);
  const std::filesystem::path marker_path = app::RunningMarker::default_path();
  auto marker = app::RunningMarker::acquire(marker_path);
  if (!marker && marker.error().kind == ErrorKind::AlreadyExists) {
    // The running window takes this launch's files or link.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto handed = platform::local_socket_send(app::handoff_socket_path(marker_path), app::handoff_message(args, cwd));
    if (handed) {
      std::printf("%s\n", app::handoff_done_text(intent).c_str());
      return 0;
    }
    std::fprintf(stderr, "Error: %s (%s)\n", marker.error().text.c_str(), handed.error().text.c_str());
    return 1;
  }
  std::optional<HandoffListener> handoff;
  if (marker) {
    if (auto server = platform::LocalSocketServer::listen(app::handoff_socket_path(marker_path)))
      handoff.emplace(std::move(*server));
    else
      std::fprintf(stderr, "vorna: later launches cannot hand files over: %s\n", server.error().text.c_str());
  }
  core::keychain_init();

  const std::optional<std::string> exe = app::executable_path();
  if (exe) {
    if (auto data = platform::known_folder(platform::KnownFolder::LocalAppData))
      (void)app::register_desktop_entry(*data, *exe);
  }

  gui::WindowOptions options;
  options.icon_rgba = app::app_icon_rgba();
  if (auto root = core::config_root_dir()) options.ini_path = *root / "imgui.ini";
  if (auto probe = env_get("VORNA_GUI_PROBE"); probe && !probe->empty()) options.probe_path = *probe;

  std::shared_ptr<TestCommands> commands;
  const bool test_commands = env_get("VORNA_GUI_TEST_COMMANDS").has_value();
  const std::string app_name = exe ? std::filesystem::path(*exe).filename().string() : std::string("vorna");
  auto created = [&](gui::ShellContext& ctx) {
    app::AppDeps deps;
    deps.repaint = ctx.repaint;
    deps.desktop = std::make_shared<gui::LinuxDesktop>(app_name, std::string(app::kAppId));
    deps.start_page = env_get("VORNA_GUI_PAGE");
    if (test_commands) commands = std::make_shared<TestCommands>(ctx.repaint);
    app::AccountOptions account_options;
    if (commands) account_options.ticks = commands->session_ticks();
    // The signed-in account's settings, not the root profile's, decide the start.
    app::restore_signed_in_account(account_options);
    auto state = app::app_new(std::move(deps));
    app::start_account(*state, std::move(account_options));
    // The one place the window's activities start from.
    app::RunnersDeps rd;
    rd.executor = state->runtime->executor();
    rd.settings = [s = state.get()] { return s->settings; };
    rd.lan_route = [s = state.get()] { return s->lan_route; };
    rd.send_session = rd.receive_session = rd.sync_session = state->session;
    rd.tag_target = state->session_pending;
    rd.pins = state->tags.pins;
    rd.prompts = state->incoming;
    rd.repaint = ctx.repaint;
    rd.time = state->time;
    rd.hash_cache = &state->hash_cache;
    rd.process_settings = &state->process_settings;
    state->runners = std::make_shared<app::Runners>(std::move(rd));
    carry_out(*state, intent);
    if (handoff) handoff->set_repaint(ctx.repaint);
    return state;
  };
  options.before_frame = [&](app::AppState& a, app::WindowHost& host) {
    if (commands) commands->apply(a, host);
    if (handoff)
      for (const auto& handed : handoff->take()) {
        carry_out(a, app::launch_intent_from_args(handed));
        host.request_attention();
      }
    return true;
  };
  auto result = gui::run_window(options, created, [](app::AppState& a) { app::app_on_exit(a); });
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().text.c_str());
    return 1;
  }
  return 0;
}
