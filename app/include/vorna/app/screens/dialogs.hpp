#pragma once
// The window's own dialogs: what they decide once a button is pressed.
#include <optional>

#include "vorna/app/state.hpp"

namespace vorna::app {

// The security-code request at the head of the queue, or none.
std::optional<SasRequest> waiting_sas_request(AppState& app);
// Takes the shown request off the queue and gives it the answer (nothing when it is no longer
// the head: its session stopped waiting); an accepted first contact or changed key of a @tag
// peer is pinned first and the window's pins are read again.
void answer_sas_request(AppState& app, const SasRequest& shown, bool accept);

// The stop confirmation's "stop": the session record back to idle, every waiting request
// dropped, a notice.
void stop_transfer(AppState& app);

// The connection window shows the key exchange of a connected session with one link, unless a
// sender allows fan-out; otherwise the post-quantum and transport settings.
bool connection_details_shown(const AppState& app, const SessionShared& s);

}  // namespace vorna::app
