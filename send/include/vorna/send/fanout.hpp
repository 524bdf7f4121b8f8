#pragma once
// One task per receiver: connect, give the connection its own progress record, run the send
// session, and report to the session runner through an event channel that never waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::session {
struct SessionLink;
}

namespace vorna::send {

// 8 lowercase hex digits of a keyed hash of the id, the key drawn once per process.
std::string receiver_label(std::string_view receiver_id);

struct ReceiverConnection {
  transport::SharedPeerConn conn;
  std::string link_text;  // what the connection record says about the established link
  bool relayed = false;
  ConnectionFacts facts;  // relayed again, and the other route facts the selection reads
  // The connection's security-code gate, used when the task's options bring none.
  std::function<rt::Task<Result<void>>()> confirm_sas;
  bool sas_handler_registered = false;
  bool role_receive = false;
  std::shared_ptr<void> keep;  // released once the session is over
  std::string sas;             // the link's security code
  std::shared_ptr<const session::SessionLink> link;  // the established link, when one was made
};

struct ReceiverConnected {
  std::string receiver_id, link_text;
  transfer::ProgressHandle progress;
  transport::SharedPeerConn conn;
  bool relayed = false;
  std::string sas;
};
struct ReceiverConnectFailed {
  std::string receiver_id, error;
};
struct ReceiverEnded {
  std::string receiver_id;
};
using ReceiverEvent = std::variant<ReceiverConnected, ReceiverConnectFailed, ReceiverEnded>;

struct ReceiverTask {
  std::string receiver_id;
  // Reaches this receiver.
  std::function<rt::Task<Result<ReceiverConnection>>()> connect;
  // Called once the security code is confirmed, with the connection's progress record; what it
  // gives is held until the session is over (the usage report, say).
  std::function<std::shared_ptr<void>(const ReceiverConnection&, const transfer::ProgressHandle&)> on_connected;
  catalog::CatalogHandle catalog;  // shared by every receiver
  rt::Sender<ReceiverEvent> events;
  uint64_t rate_limit = 0;  // bytes per second, 0 = none
  // The session's options; the Select handler is made from `selection` when none is set.
  SendSessionOptions options;
  SelectionConfig selection;
};

// ReceiverConnectFailed when the connect fails; else ReceiverConnected once the security code is
// confirmed (none when it is refused) and ReceiverEnded when the session returns.
rt::Task<void> send_to_receiver(ReceiverTask task);

// The Select handler of one connection: `config` with the catalog, the connection's progress
// record, its connection and its route facts.
SelectHandler connection_select_handler(SelectionConfig config, catalog::CatalogHandle catalog,
                                        transfer::ProgressHandle progress, const ReceiverConnection& link);

}  // namespace vorna::send
