#pragma once
// The Contacts overlay's state: the chats and the @tag offers; least forms, the few fields the
// shell reads.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorna::app {

// One message of a contact's timeline.
struct ChatMessage {
  std::string id;
  std::string body;
  int64_t seq = 0;  // 0: not known yet
  int64_t ts = 0;
  bool out = false, pending = false, failed = false;
  bool operator==(const ChatMessage&) const = default;
};
struct ChatEntry {
  uint64_t unread = 0;
  std::vector<ChatMessage> messages;  // oldest first
  int64_t last_activity = 0;
  std::optional<int64_t> oldest_seq;  // the paging cursor
  bool history_loaded = false, history_loading = false, has_more = false;
  std::string draft;  // the composer's text
  std::optional<std::pair<std::string, std::string>> reply_to;  // message id, preview
};
// One chat's settings on this computer ("chat_prefs.json").
struct ChatPref {
  bool pinned = false;
  bool archived = false;
  bool muted = false;
  int64_t cleared_seq = 0;  // the history up to here is cleared
  int64_t cleared_ts = 0;
  std::string pinned_msg_id;
  std::string pinned_msg_body;
  std::vector<std::string> deleted;  // ids deleted on this computer only, oldest first
  bool operator==(const ChatPref&) const = default;
};
// A message deletion waiting for the delete window's answer.
struct DeletePrompt {
  std::string peer;
  std::string message_id;
  size_t index = 0;  // where the message was when asked
  bool for_peer = true;
  bool operator==(const DeletePrompt&) const = default;
};
struct ChatState {
  std::map<std::string, ChatEntry> entries;
  std::map<std::string, ChatPref> prefs;
  std::optional<std::string> selected;
  std::optional<DeletePrompt> pending_delete;
  bool scroll_to_newest = true;
  std::string add_input;  // the add-contact field
  std::optional<std::pair<std::string, bool>> add_status;  // text, error
  uint64_t next_local_id = 0;  // "tmp-N" ids of messages sent from here
  bool archived_expanded = false;
};
struct TagState {
  uint64_t unseen_offers = 0;
};

// The unread messages of every chat that is not muted.
uint64_t unread_messages(const ChatState& chat);

}  // namespace vorna::app
