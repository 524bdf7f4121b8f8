#include "vorna/app/screens/claim.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/tagname.hpp"

namespace vorna::app {

namespace {

using Phase = ClaimState::Phase;

void start_check(AppState& app, std::string name) {
  TagUiState& s = app.tags.tag;
  s.claim_state = ClaimState{Phase::Checking, name, {}, {}};
  if (!app.runtime) return;
  start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app), [name](account::TagTaskEnv env) {
    return account::tag_check_task(std::move(env), name);
  });
}

}  // namespace

bool claim_dialog_shown(const AppState& app) {
  const TagUiState& s = app.tags.tag;
  if (!s.state_account || !s.profile_loaded || s.tag_unsupported || s.my_tag) return false;
  return s.claim_requested || (app.settings.tag_enabled && !s.claim_later);
}

void claim_dialog_prepare(AppState& app) {
  TagUiState& s = app.tags.tag;
  if (!s.suggestions_requested && app.runtime) {
    s.suggestions_requested = true;
    start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app), [](account::TagTaskEnv env) {
      return account::tag_suggest_task(std::move(env), std::nullopt);
    });
  }
  if (!s.claim_edited_at) return;
  if (app.now() - *s.claim_edited_at < kClaimCheckDelay) {
    if (app.repaint) app.repaint->request_after(kClaimCheckDelay);
    return;
  }
  s.claim_edited_at.reset();
  if (utf8::trim_space(s.claim_name).empty()) {
    s.claim_state = ClaimState{};
    return;
  }
  // The field as typed: blanks around a name make it invalid, not trimmed away.
  auto valid = core::validate_tag_name(s.claim_name);
  if (!valid) {
    s.claim_state = ClaimState{Phase::Invalid, {}, {}, {}};
    return;
  }
  start_check(app, *valid);
}

ClaimView claim_dialog_view(const AppState& app) {
  const TagUiState& s = app.tags.tag;
  ClaimView v;
  v.hint_warning = s.claim_state.phase == Phase::Invalid;
  const std::vector<std::string>& names =
      s.claim_state.phase == Phase::Taken ? s.claim_state.suggestions : s.claim_suggestions;
  for (const auto& n : names) v.suggestions.push_back(clean_outside_text(n));
  switch (s.claim_state.phase) {
    case Phase::Idle:
    case Phase::Invalid: break;
    case Phase::Checking:
      v.status = tr("tag.checking");
      v.spinner = true;
      break;
    case Phase::Available: {
      v.status = "\u2713 " + tr("tag.available");
      v.tone = ClaimTone::Available;
      auto typed = core::validate_tag_name(s.claim_name);
      v.can_claim = !s.claim_state.name.empty() && typed && *typed == s.claim_state.name;
      break;
    }
    case Phase::Taken:
      v.status = shown_tag(s.claim_state.name) + " \u2014 " + tr("tag.taken");
      v.tone = ClaimTone::Warning;
      break;
    case Phase::Claiming:
      v.status = tr("tag.checking");
      v.spinner = v.busy = true;
      break;
    case Phase::Failed:
      v.status = tr_fill("tag.claim_error", "Could not claim the tag: {error}",
                         {{"error", clean_outside_text(s.claim_state.error)}});
      v.tone = ClaimTone::Failed;
      break;
  }
  return v;
}

void claim_name_edited(AppState& app) {
  TagUiState& s = app.tags.tag;
  s.claim_edited_at = app.now();
  s.claim_state = ClaimState{};
}

void apply_claim_actions(AppState& app, const std::vector<ClaimAction>& actions, bool escape) {
  TagUiState& s = app.tags.tag;
  for (const ClaimAction& a : actions) {
    switch (a.kind) {
      case ClaimAction::Kind::PickSuggestion:
        s.claim_name = a.name;
        s.claim_edited_at.reset();
        start_check(app, a.name);
        break;
      case ClaimAction::Kind::Claim:
        s.claim_state = ClaimState{Phase::Claiming, a.name, {}, {}};
        if (app.runtime)
          start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app), [name = a.name](account::TagTaskEnv env) {
            return account::tag_claim_task(std::move(env), name);
          });
        break;
      case ClaimAction::Kind::Later:
        s.claim_requested = false;
        s.claim_later = true;
        break;
    }
  }
  if (escape) {
    s.claim_requested = false;
    s.claim_later = true;
  }
}

}  // namespace vorna::app
