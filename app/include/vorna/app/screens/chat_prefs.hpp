#pragma once
// The chats' settings of this computer in the profile folder's "chat_prefs.json": read when
// the chat state is built, written whole after every change.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/app/screens/contacts.hpp"
#include "vorna/base/result.hpp"

namespace vorna::app {

inline constexpr std::string_view kChatPrefsName = "chat_prefs.json";
inline constexpr size_t kMaxDeletedIds = 500;

using ChatPrefs = std::map<std::string, ChatPref>;

// None without a profile folder.
std::optional<std::filesystem::path> chat_prefs_path();
// A fresh chat state holding the file's chats; any failure gives no chats.
ChatState load_chat_prefs();
// Failures are dropped (the map keeps the change).
void save_chat_prefs(const ChatPrefs& prefs);

// The chats object, strictly (each member optional, a wrong type or a member twice fails).
Result<ChatPrefs> parse_chat_prefs(std::string_view json);
// The whole file, version written as 1.
Result<ChatPrefs> parse_chat_prefs_file(std::string_view json);
std::string write_chat_prefs(const ChatPrefs& prefs);

// A copy of the tag's settings, or the defaults.
ChatPref chat_pref(const ChatState& chat, std::string_view tag);
// Appends the id, keeping the newest kMaxDeletedIds.
void add_deleted_id(ChatPref& pref, std::string id);

}  // namespace vorna::app
