#pragma once
// Where the process's security-code prompts go: each running activity registers its room code
// and role with the prompt queue of its window; a prompt of a registered session becomes a
// SasRequest there and the session waits for the responder's answer. A prompt no activity
// registered is refused.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/sas_gate.hpp"

namespace vorna::app::runners {

struct SasRoute {
  std::string code;
  uint8_t role = 0;
  bool for_sync = false;
  Shared<std::vector<SasRequest>> queue;
  RepaintHandle repaint;
};

class SasRoutes {
 public:
  static SasRoutes& process();

  // Registers the route until the returned token is dropped, and installs the process's
  // confirm handler over this router.
  std::shared_ptr<void> add(SasRoute route);

  // Queues the prompt for the latest route of its code and role and waits for the answer.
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
