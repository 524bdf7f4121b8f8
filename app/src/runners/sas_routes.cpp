#include "sas_routes.hpp"

#include <optional>

#include "vorna/rt/oneshot.hpp"

namespace vorna::app::runners {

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
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->route.code == prompt.code && it->route.role == prompt.role) {
        route = it->route;
        break;
      }
  }
  if (!route) co_return false;
  auto [tx, rx] = rt::oneshot<bool>();
  auto reply = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
  SasRequest req{prompt.sas};
  req.role = std::string(session::sas_role_text(prompt.role));
  req.peer_key = prompt.peer_identity_key;
  req.responder = [reply](bool yes) { reply->send(yes); };
  req.relayed = prompt.relayed;
  req.kx_group = prompt.key_exchange;
  req.for_sync = route->for_sync;
  route->queue->with([&](std::vector<SasRequest>& q) { q.push_back(std::move(req)); });
  if (route->repaint) route->repaint->request();
  auto answer = co_await rx.recv();
  co_return answer && *answer;
}

}  // namespace vorna::app::runners
