/*
 * Runs one receiver from its connect step to its last event. The connect step yields a link; a
 * progress record, a selection handler and the security-code gate are then fitted to it, and
 * run_send_session does the serving. A failed connect gives ReceiverConnectFailed and nothing
 * after it; otherwise ReceiverEnded follows the session, whether it ended well or not.
 */
#include "vorna/send/fanout.hpp"

#include <mutex>

#include "vorna/base/diag.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::send {

// The key is drawn once per process, so an id keeps its label while the process runs, and the log
// shows 8 hex digits of a keyed hash in place of the id.
std::string receiver_label(std::string_view receiver_id) {
  static std::once_flag once;
  static std::array<uint8_t, crypto::kBlake3KeyLen> key{};
  std::call_once(once, [] { crypto::random_bytes(key); });
  auto h = crypto::blake3_keyed(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(receiver_id.data()),
                                                             receiver_id.size()));
  return to_hex(std::span<const uint8_t>(h.data(), 4));
}

namespace {
void emit(const rt::Sender<ReceiverEvent>& events, ReceiverEvent ev) { (void)events.try_send(std::move(ev)); }
}  // namespace

rt::Task<void> send_to_receiver(ReceiverTask task) {
  const std::string label = receiver_label(task.receiver_id);
  auto connect = task.connect;
  auto link = co_await connect();
  if (!link) {
    diag::linef("[fanout] receiver session %s failed to connect: %s\n", label.c_str(), link.error().message().c_str());
    emit(task.events, ReceiverConnectFailed{task.receiver_id, link.error().message()});
    co_return;
  }
  auto progress = transfer::TransferProgress::create();
  progress->set_rate_limit(task.rate_limit);
  // The receiver is shown, and its connection's holds made, once the codes are confirmed.
  std::shared_ptr<void> held;
  // The lambda refers to this coroutine's locals, which outlive the session because it is awaited
  // below. `held` keeps what on_connected returned until the coroutine ends.
  task.options.on_confirmed = [&task, &link, &progress, &held] {
    if (task.on_connected) held = task.on_connected(*link, progress);
    emit(task.events, ReceiverConnected{task.receiver_id, link->link_text, progress, link->conn, link->relayed, link->sas});
  };
  if (!task.options.on_select)
    task.options.on_select = connection_select_handler(task.selection, task.catalog, progress, *link);
  // A gate already set in the options wins; the link's gate brings its two flags along.
  if (!task.options.confirm_sas && link->confirm_sas) {
    task.options.confirm_sas = link->confirm_sas;
    task.options.sas_handler_registered = link->sas_handler_registered;
    task.options.role_receive = link->role_receive;
  }
  auto r = co_await run_send_session(link->conn, task.catalog, progress, task.options);
  if (!r) diag::linef("[fanout] receiver session %s ended: %s\n", label.c_str(), r.error().message().c_str());
  emit(task.events, ReceiverEnded{task.receiver_id});
}

SelectHandler connection_select_handler(SelectionConfig config, catalog::CatalogHandle catalog,
                                        transfer::ProgressHandle progress, const ReceiverConnection& link) {
  config.catalog = std::move(catalog);
  config.progress = std::move(progress);
  config.conn = link.conn;
  config.facts = link.facts;
  config.facts.relayed = link.relayed;
  return make_selection_handler(std::move(config));
}

}  // namespace vorna::send
