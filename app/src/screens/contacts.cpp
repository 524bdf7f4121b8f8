/*
 * Adds up unread counts over the chat entries, skipping muted chats; one without stored prefs
 * counts as unmuted.
 */
#include "vorna/app/screens/contacts.hpp"

namespace vorna::app {

uint64_t unread_messages(const ChatState& chat) {
  uint64_t n = 0;
  for (const auto& [tag, entry] : chat.entries) {
    auto p = chat.prefs.find(tag);
    if (p != chat.prefs.end() && p->second.muted) continue;
    n += entry.unread;
  }
  return n;
}

}  // namespace vorna::app
