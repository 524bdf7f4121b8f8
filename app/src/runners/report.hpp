#pragma once
// Changes to a session record the window reads, each followed by a repaint request.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"

namespace vorna::app::runners {

// Dropped once `live` (when given) is false: the window stopped the activity and reset the
// record under its lock after clearing the flag.
template <class F>
void report(const Shared<SessionShared>& record, const RepaintHandle& repaint,
            const std::shared_ptr<const std::atomic<bool>>& live, F&& f) {
  const bool done = record->with([&](SessionShared& s) {
    if (live && !live->load()) return false;
    f(s);
    return true;
  });
  if (done && repaint) repaint->request();
}

// The status text while a connection is sought again (after `reason`).
std::string reconnecting_text();
std::string reconnecting_text(std::string_view reason);

}  // namespace vorna::app::runners
