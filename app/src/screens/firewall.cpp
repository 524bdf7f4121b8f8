/*
 * Runs firewall probes and rule changes on detached threads and turns their shared status into
 * what the screens draw. The threads write into app.firewall through its lock and ask for a
 * repaint, while the views work from a copy of that status. A change marks the status busy before
 * its thread starts, and its ending, a refused thread included, clears the mark again.
 */
#include "vorna/app/screens/firewall.hpp"

#include "vorna/app/i18n.hpp"
#include "vorna/app/threads.hpp"

namespace vorna::app {

namespace {

void start_change(AppState& app, bool add) {
  app.firewall->with([](FirewallStatus& f) {
    f.busy = true;
    f.message.reset();
    f.message_time.reset();
  });
  // The thread gets its own copies of these handles and no reference to app, so it does not depend
  // on app outliving it.
  auto fw = app.firewall;
  auto provider = app.firewall_provider;
  auto time = app.time;
  auto repaint = app.repaint;
  const bool started = spawn_detached([fw, provider, time, repaint, add] {
    // A missing provider becomes an ordinary error, so it ends in the same failure message as a
    // refused change.
    Result<void> r = provider ? (add ? provider->add_rules() : provider->remove_rules())
                              : Result<void>(tl::unexpected(Error("no firewall provider")));
    const Instant now = time->now();
    fw->with([&](FirewallStatus& f) {
      f.busy = false;
      if (r) {
        f.rules_present = add;
        f.message = tr(add ? "firewall.added" : "firewall.removed");
      } else {
        f.message = tr_fill("firewall.add_failed", "Could not add firewall exception: {error}", {{"error", r.error().text}});
      }
      f.message_time = now;
      if (add) f.last_add_at = now;
    });
    if (repaint) repaint->request();
  });
  if (!started) {
    // The thread was refused: the change never ran.
    app.firewall->with([&](FirewallStatus& f) {
      f.busy = false;
      f.message = tr_fill("firewall.add_failed", "Could not add firewall exception: {error}",
                          {{"error", "the system refused a thread"}});
      f.message_time = app.now();
    });
  }
}

}  // namespace

void start_firewall_probe(AppState& app) {
  auto fw = app.firewall;
  auto provider = app.firewall_provider;
  auto repaint = app.repaint;
  const bool started = spawn_detached([fw, provider, repaint] {
    // Without a provider the finding is the default one, and the probe still counts as done.
    const platform::FirewallFinding found = provider ? provider->probe() : platform::FirewallFinding{};
    fw->with([&](FirewallStatus& f) {
      f.probe_done = true;
      f.firewall_on = found.firewall_on;
      f.rules_present = found.rules_present;
    });
    if (repaint) repaint->request();
  });
  // Without the thread the state stays unknown to the screens, which show nothing for it.
  if (!started) app.firewall->with([](FirewallStatus& f) { f.probe_done = true; });
}

void start_firewall_rule_add(AppState& app) { start_change(app, true); }
void start_firewall_rule_remove(AppState& app) { start_change(app, false); }

void dismiss_firewall_prompt(AppState& app) {
  app.firewall->with([](FirewallStatus& f) { f.prompt_dismissed = true; });
}

// The order is the priority: a running change, then the prompt, then the last message, so an open
// prompt holds back a message.
FirewallBanner firewall_banner_view(AppState& app) {
  const FirewallStatus fw = app.firewall->copy();
  if (fw.busy) return {FirewallBannerKind::Adding, tr("firewall.adding")};
  if (fw.probe_done && fw.firewall_on && !fw.rules_present && !fw.prompt_dismissed)
    return {FirewallBannerKind::Prompt, tr("firewall.prompt")};
  if (!fw.message) return {};
  // A message without a time does not expire; one older than kFirewallMessageLife is cleared below
  // when the banner is next asked for.
  if (!fw.message_time || app.now() - *fw.message_time <= kFirewallMessageLife)
    return {FirewallBannerKind::Message, *fw.message};
  app.firewall->with([](FirewallStatus& f) {
    f.message.reset();
    f.message_time.reset();
  });
  return {};
}

std::optional<FirewallIndicator> firewall_indicator_view(const FirewallStatus& fw) {
  // Nothing is shown before the probe ends or when the firewall is off; after that busy outranks
  // the rule state.
  if (!fw.probe_done || !fw.firewall_on) return std::nullopt;
  if (fw.busy) return FirewallIndicator{kAmber, tr("firewall.adding")};
  if (fw.rules_present) return FirewallIndicator{kGreen, tr("start.fw_ready")};
  return FirewallIndicator{kRed, tr("start.fw_action")};
}

FirewallDialogView firewall_dialog_view(const AppState& app, const FirewallStatus& fw) {
  FirewallDialogView v;
  v.firewall_line = fw.firewall_on ? FirewallLine{kGreen, tr("firewall.enabled_line")}
                                   : FirewallLine{kGrey, tr("firewall.disabled_line")};
  v.rule_line = fw.rules_present ? FirewallLine{kGreen, tr("firewall.rule_line_present")}
                                 : FirewallLine{kAmber, tr("firewall.rule_line_absent")};
  if (app.firewall_provider) v.program = app.firewall_provider->program_path();
  v.message = fw.message;
  // Running wins over both buttons, so no second change is offered while one is under way.
  v.action = fw.busy ? FirewallAction::Running : (fw.rules_present ? FirewallAction::Remove : FirewallAction::Add);
  return v;
}

}  // namespace vorna::app
