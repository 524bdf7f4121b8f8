#pragma once
// The incoming @tag offer dialog: the oldest pending offer put in front of the user, and what
// Later, Decline and Accept do with it. The service calls belong to the contacts screens,
// which hand them in as an OfferService.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorna/signal/tagevent.hpp"

namespace vorna::app {

class AppState;

enum class ContactState : uint8_t { Trusted, PendingOut, PendingIn };

// What the dialog calls at the @tag service.
class OfferService {
 public:
  virtual ~OfferService() = default;
  virtual void refresh_contacts(std::chrono::seconds min_age) = 0;
  // Both remove the offer from the pending queue once they have taken it.
  virtual void accept(const signal::TagEvent& offer, bool add_trusted) = 0;
  virtual void decline(const std::string& offer_id) = 0;
};

struct OfferDialogState {
  std::deque<signal::TagEvent> incoming;  // pending offers, oldest first
  std::optional<std::string> shown_id;
  bool add_trusted = false;
  // The window's copy of the contact list and of the tags with a key pin.
  std::map<std::string, ContactState> contacts;
  std::set<std::string> pinned;
  std::shared_ptr<OfferService> service;
};

struct OfferView {
  std::string body;
  std::vector<std::string> files;  // "• name  (size)"
  bool collapsed = false;          // more than 3 files: listed under a closed section
  std::string section;             // its heading
  bool unknown_sender = false;
};

enum class OfferAction : uint8_t { None, Later, Decline, Accept };

// The front offer as the dialog shows it, none while no offer waits, a security-code prompt
// comes first, the first-run choice is open or the stop confirmation is. The check box starts
// ticked for a sender in the contact list, once per offer.
std::optional<OfferView> offer_dialog_view(AppState& app);
void apply_offer_action(AppState& app, OfferAction action);

}  // namespace vorna::app
