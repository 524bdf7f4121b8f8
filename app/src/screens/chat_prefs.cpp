#include "vorna/app/screens/chat_prefs.hpp"

#include <array>

#include "vorna/core/json.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::app {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr std::array<std::string_view, 8> kKeys{"pinned",        "archived",      "muted",          "cleared_seq",
                                                "cleared_ts",    "pinned_msg_id", "pinned_msg_body", "deleted"};

template <class T>
Result<void> into(Result<T> v, T& out) {
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

Result<ChatPref> read_pref(json::Reader& r) {
  ChatPref p;
  auto ok = r.read_fields(kKeys, 0, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return into(r.read_bool(), p.pinned);
      case 1: return into(r.read_bool(), p.archived);
      case 2: return into(r.read_bool(), p.muted);
      case 3: return into(r.read_i64(), p.cleared_seq);
      case 4: return into(r.read_i64(), p.cleared_ts);
      case 5: return into(r.read_string(), p.pinned_msg_id);
      case 6: return into(r.read_string(), p.pinned_msg_body);
      default:
        return r.read_array([&]() -> Result<void> {
          auto s = r.read_string();
          if (!s) return fail(s.error());
          p.deleted.push_back(std::move(*s));
          return {};
        });
    }
  });
  if (!ok) return fail(ok.error());
  return p;
}

Result<ChatPrefs> read_chats(json::Reader& r) {
  ChatPrefs chats;
  if (auto b = r.begin_object(); !b) return fail(b.error());
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return fail(more.error());
    if (!*more) return chats;
    std::string tag = r.key();
    auto pref = read_pref(r);
    if (!pref) return fail(pref.error());
    chats[std::move(tag)] = std::move(*pref);
  }
}

Result<ChatPrefs> read_file(json::Reader& r) {
  ChatPrefs chats;
  constexpr std::array<std::string_view, 2> keys{"version", "chats"};
  auto ok = r.read_fields(keys, 0b01, [&](size_t i) -> Result<void> {
    if (i == 0) {
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      return {};
    }
    return into(read_chats(r), chats);
  });
  if (!ok) return fail(ok.error());
  return chats;
}

std::string json_text(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

}  // namespace

Result<ChatPrefs> parse_chat_prefs(std::string_view text) { return json::read_document(text, read_chats); }
Result<ChatPrefs> parse_chat_prefs_file(std::string_view text) { return json::read_document(text, read_file); }

std::string write_chat_prefs(const ChatPrefs& prefs) {
  std::string out = "{\n  \"version\": 1,\n  \"chats\": ";
  if (prefs.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& [tag, p] : prefs) {
      if (!first) out += ",\n";
      first = false;
      const std::string in = "      ";
      out += "    " + json_text(tag) + ": {\n";
      out += in + "\"pinned\": " + (p.pinned ? "true" : "false") + ",\n";
      out += in + "\"archived\": " + (p.archived ? "true" : "false") + ",\n";
      out += in + "\"muted\": " + (p.muted ? "true" : "false") + ",\n";
      out += in + "\"cleared_seq\": " + std::to_string(p.cleared_seq) + ",\n";
      out += in + "\"cleared_ts\": " + std::to_string(p.cleared_ts) + ",\n";
      out += in + "\"pinned_msg_id\": " + json_text(p.pinned_msg_id) + ",\n";
      out += in + "\"pinned_msg_body\": " + json_text(p.pinned_msg_body) + ",\n";
      out += in + "\"deleted\": ";
      if (p.deleted.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (size_t i = 0; i < p.deleted.size(); ++i)
          out += "        " + json_text(p.deleted[i]) + (i + 1 < p.deleted.size() ? ",\n" : "\n");
        out += in + "]";
      }
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::optional<fs::path> chat_prefs_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  return *dir / kChatPrefsName;
}

ChatState load_chat_prefs() {
  ChatState chat;
  auto path = chat_prefs_path();
  if (!path) return chat;
  auto bytes = core::read_profile_file(*path);
  if (!bytes || !*bytes) return chat;
  if (auto prefs = parse_chat_prefs_file(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size())))
    chat.prefs = std::move(*prefs);
  return chat;
}

void save_chat_prefs(const ChatPrefs& prefs) {
  auto path = chat_prefs_path();
  if (!path) return;
  (void)core::seal_file(*path, write_chat_prefs(prefs));
}

ChatPref chat_pref(const ChatState& chat, std::string_view tag) {
  auto it = chat.prefs.find(std::string(tag));
  return it == chat.prefs.end() ? ChatPref{} : it->second;
}

void add_deleted_id(ChatPref& pref, std::string id) {
  pref.deleted.push_back(std::move(id));
  if (pref.deleted.size() > kMaxDeletedIds)
    pref.deleted.erase(pref.deleted.begin(), pref.deleted.end() - static_cast<std::ptrdiff_t>(kMaxDeletedIds));
}

}  // namespace vorna::app
