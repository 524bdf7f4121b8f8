/*
 * Settles each security-code prompt: ask finds the route registered for the prompt's code and
 * role, weighs the peer's key against the stored pin and the security policy, then either accepts
 * at once or queues a SasRequest and waits for its responder. The answer comes back over a oneshot
 * channel whose sender lives in the queued request. add and remove guard the route list with mu_;
 * ask copies its route out under that lock, so the lock is not held while a prompt waits.
 */
#include "sas_routes.hpp"

#include <atomic>
#include <optional>

#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/security.hpp"

namespace vorna::app::runners {

namespace {

// Takes a prompt out of the window's queue when its session stops asking (answered, given up,
// or the session ended), so that no dead prompt stands before a live one.
struct Withdraw {
  Shared<std::vector<SasRequest>> queue;
  uint64_t id;
  RepaintHandle repaint;
  ~Withdraw() {
    const bool taken = queue->with([this](std::vector<SasRequest>& q) {
      return std::erase_if(q, [this](const SasRequest& r) { return r.id == id; }) > 0;
    });
    if (taken && repaint) repaint->request();
  }
};

// Ids are unique across the process, not per route, because several routes may share one window's
// queue and Withdraw erases by id alone.
std::atomic<uint64_t> next_prompt_id{1};

}  // namespace

SasRoutes& SasRoutes::process() {
  static SasRoutes routes;
  return routes;
}

std::shared_ptr<void> SasRoutes::add(SasRoute route) {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    entries_.push_back({id, std::move(route)});
  }
  session::set_sas_confirm_handler([](session::SasPrompt p) { return SasRoutes::process().ask(std::move(p)); });
  // The token points at nothing and tests as null, yet it still owns its deleter: dropping the
  // last copy runs remove for this id.
  return std::shared_ptr<void>(nullptr, [this, id](void*) { remove(id); });
}

void SasRoutes::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

rt::Task<bool> SasRoutes::ask(session::SasPrompt prompt) {
  std::optional<SasRoute> route;
  {
    std::lock_guard lk(mu_);
    // Walking backwards lets the newest of two routes with the same code and role win; once its
    // token is dropped, the older one serves again.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->route.code == prompt.code && it->route.role == prompt.role) {
        route = it->route;
        break;
      }
  }
  if (!route) co_return false;
  std::optional<std::string> tag;
  if (!route->for_sync && prompt.code.starts_with("t#") && route->tag_target) tag = route->tag_target->copy().tag;
  const std::optional<TagPin> pin = tag && route->pins ? route->pins->find(*tag) : std::nullopt;
  auto& policy = session::SecurityPolicy::process();
  const PinVerdict verdict =
      pin_verdict(base_verdict(policy.enforce_verification(), policy.security_level(), prompt.verify_requested),
                  tag.has_value(), pin, prompt.peer_identity_key);
  if (verdict == PinVerdict::Accept) {
    if (tag && prompt.peer_identity_key && route->pins) route->pins->pin(*tag, *prompt.peer_identity_key);
    if (route->tag_target) route->tag_target->with([](SessionPending& t) { t.verified = true; });
    if (route->repaint) route->repaint->request();
    co_return true;
  }
  auto [tx, rx] = rt::oneshot<bool>();
  SasRequest req{prompt.sas};
  req.role = std::string(session::sas_role_text(prompt.role));
  req.peer_tag = tag;
  req.peer_key = prompt.peer_identity_key;
  {
    // Held by the queued prompt alone: emptying the queue refuses it at once.
    auto reply = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
    req.responder = [reply](bool yes) { reply->send(yes); };
    req.waiting = [reply] { return !reply->is_closed(); };
  }
  req.kx_group = prompt.key_exchange;
  req.relayed = prompt.relayed;
  req.for_sync = route->for_sync;
  req.first_time = verdict == PinVerdict::FirstContact;
  req.key_changed = verdict == PinVerdict::KeyChanged;
  req.key_missing = verdict == PinVerdict::KeyMissing;
  req.id = next_prompt_id.fetch_add(1);
  // Built before the push, so each way out of the wait, a timeout or a destroyed coroutine
  // included, takes the prompt off the queue.
  const Withdraw withdraw{route->queue, req.id, route->repaint};
  route->queue->with([&](std::vector<SasRequest>& q) { q.push_back(std::move(req)); });
  if (route->repaint) route->repaint->request();
  auto answer = co_await rt::select_timeout(route->answer_wait, rx.recv());
  // Three layers must hold for a yes: the wait did not time out, the sender was not dropped
  // unanswered, and the value sent is true.
  const bool yes = answer && *answer && **answer;
  // An accepted first contact or changed key becomes the tag's pin, unless the one who answered
  // (the window's dialog) pinned it already.
  if (yes && tag && prompt.peer_identity_key && route->pins && (verdict == PinVerdict::FirstContact || verdict == PinVerdict::KeyChanged)) {
    const std::optional<TagPin> now = route->pins->find(*tag);
    if (!now || now->key != *prompt.peer_identity_key || !now->verified) route->pins->pin(*tag, *prompt.peer_identity_key);
  }
  co_return yes;
}

}  // namespace vorna::app::runners
