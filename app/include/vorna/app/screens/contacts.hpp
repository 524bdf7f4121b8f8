#pragma once
// The Contacts overlay's state: the chats and the @tag offers; least forms, the few fields the
// shell reads.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vorna::app {

struct ChatEntry {
  uint64_t unread = 0;
};
struct ChatPref {
  bool muted = false;
};
struct ChatState {
  std::map<std::string, ChatEntry> entries;
  std::map<std::string, ChatPref> prefs;
  std::optional<std::string> open_chat;
  bool open_item = false;
  std::optional<std::string> pending_message_delete;
};
struct TagState {
  uint64_t unseen_offers = 0;
  bool claim_dialog = false;
};

// The unread messages of every chat that is not muted.
uint64_t unread_messages(const ChatState& chat);

}  // namespace vorna::app
