#pragma once
// Where the process's security-code prompts go: each running activity registers its room code
// and role with the prompt queue of its window; a prompt of a registered session becomes a
// SasRequest there and the session waits for the responder's answer. A prompt no activity
// registered is refused.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/app/runners/pins.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/sas_gate.hpp"

namespace vorna::app::runners {

struct SasRoute {
  std::string code;
  uint8_t role = 0;
  bool for_sync = false;
  Shared<std::vector<SasRequest>> queue;
  RepaintHandle repaint;
  // The @tag transfer's peer (marked verified when its pin accepts it) and the pins; either
  // may be null.
  Shared<SessionPending> tag_target = nullptr;
  std::shared_ptr<PinStore> pins = nullptr;
  // How long a prompt waits for its answer before it counts as refused.
  std::chrono::milliseconds answer_wait = std::chrono::seconds(300);
};

class SasRoutes {
 public:
  static SasRoutes& process();

  // Registers the route until the returned token is dropped, and installs the process's
  // confirm handler over this router.
  std::shared_ptr<void> add(SasRoute route);

  // For the latest route of the prompt's code and role: accepts at once what the peer's pin
  // vouches for, else queues the prompt with the pin's warning and waits for the answer (a
  // prompt unanswered within the route's wait, or dropped, is refused).
  rt::Task<bool> ask(session::SasPrompt prompt);

 private:
  struct Entry {
    uint64_t id;
    SasRoute route;
  };
  void remove(uint64_t id);
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace vorna::app::runners
