// The timeline's message menu, its time stamps and bubble texts, the delete window, and the
// quote and preview helpers.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/chat.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

namespace {

// The first n characters of the text, and whether it had more.
std::pair<std::string, bool> first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  char32_t cp;
  while (i < text.size() && count < n) {
    const size_t len = utf8::decode(text, i, cp);
    i += len ? len : 1;
    ++count;
  }
  return {std::string(text.substr(0, i)), i < text.size()};
}

std::string clean_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out += clean_outside_text(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::pair<std::optional<std::string>, std::string> split_quote(std::string_view body) {
  std::vector<std::string> quote;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t nl = body.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    const std::string_view line = utf8::trim_space_end(body.substr(pos, end - pos));
    if (line.size() < 2 || !line.starts_with("> ")) break;
    quote.emplace_back(line.substr(2));
    pos = end;
  }
  if (quote.empty()) return {std::nullopt, std::string(body)};
  std::string q;
  for (size_t i = 0; i < quote.size(); ++i) q += (i ? "\n" : "") + quote[i];
  return {std::move(q), std::string(body.substr(pos))};
}

std::string text_preview(std::string_view text, size_t n) {
  std::string_view line;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!utf8::trim_space(l).empty()) {
      line = l;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto [cut, more] = first_chars(line, n);
  // A line ends after its line feed: "abc\n" is one line.
  const size_t first_end = text.find('\n');
  if (more || (first_end != std::string_view::npos && first_end + 1 < text.size())) cut += "…";
  return cut;
}

BubbleText bubble_text(std::string_view body) {
  auto [quote, rest] = split_quote(body);
  BubbleText b;
  if (quote) b.quote = clean_lines(*quote);
  b.rest = clean_lines(rest);
  return b;
}

uint8_t dim_channel(uint8_t c) {
  return static_cast<uint8_t>(std::clamp(static_cast<int>(c * 0.3 + 0.5), 0, 255));
}

std::string message_time_text(int64_t ts, int64_t now) {
  if (ts <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(ts), n = static_cast<std::time_t>(now);
  std::tm lt{}, ln{};
  if (!localtime_r(&t, &lt) || !localtime_r(&n, &ln)) return "";
  const char* fmt = lt.tm_year != ln.tm_year ? "%d.%m.%y %H:%M"
                    : lt.tm_yday != ln.tm_yday ? "%d.%m %H:%M"
                                               : "%H:%M";
  char buf[32];
  const size_t len = std::strftime(buf, sizeof buf, fmt, &lt);
  return std::string(buf, len);
}

void load_older(ChatState& chat, const std::string& tag, ChatActions& actions) {
  ChatEntry& e = chat_entry(chat, tag);
  e.history_loading = true;
  actions.push_back(chat_action::LoadHistory{tag, e.oldest_seq});
}

void apply_message_action(ChatState& chat, const std::string& my_tag, const MessageAction& action, int64_t now,
                          ChatActions& actions) {
  if (!chat.selected) return;
  const std::string tag = *chat.selected;
  ChatEntry& e = chat_entry(chat, tag);
  if (action.index >= e.messages.size()) return;
  const ChatMessage m = e.messages[action.index];
  switch (action.kind) {
    case MessageAction::Kind::Reply: e.reply_to = std::make_pair(m.id, text_preview(m.body, 60)); break;
    case MessageAction::Kind::PinMessage: {
      ChatPref& p = chat.prefs[tag];
      p.pinned_msg_id = m.id;
      p.pinned_msg_body = text_preview(m.body, 120);
      save_chat_prefs(chat.prefs);
      break;
    }
    case MessageAction::Kind::Forward: {
      const std::string sender = m.out ? my_tag : tag;
      std::string text = "> \u21aa @" + sender + "\n" + split_quote(m.body).second;
      append_local_message(chat, action.target, std::move(text), now, actions);
      open_chat(chat, action.target, actions);
      break;
    }
    case MessageAction::Kind::Delete:
      if (m.id.starts_with("tmp-")) {
        e.messages.erase(e.messages.begin() + static_cast<std::ptrdiff_t>(action.index));
      } else {
        chat.pending_delete = DeletePrompt{tag, m.id, action.index, true};
      }
      break;
  }
}

void resolve_delete_prompt(ChatState& chat, DeleteChoice choice, ChatActions& actions) {
  if (!chat.pending_delete) return;
  switch (choice) {
    case DeleteChoice::None: return;
    case DeleteChoice::Cancel:
    case DeleteChoice::Escape: chat.pending_delete.reset(); return;
    case DeleteChoice::Delete: break;
  }
  const DeletePrompt p = *std::exchange(chat.pending_delete, std::nullopt);
  ChatEntry& e = chat_entry(chat, p.peer);
  if (p.index < e.messages.size() && e.messages[p.index].id == p.message_id)
    e.messages.erase(e.messages.begin() + static_cast<std::ptrdiff_t>(p.index));
  else
    std::erase_if(e.messages, [&](const ChatMessage& r) { return r.id == p.message_id; });
  if (p.for_peer) {
    actions.push_back(chat_action::DeleteForPeer{p.peer, p.message_id});
  } else {
    add_deleted_id(chat.prefs[p.peer], p.message_id);
    save_chat_prefs(chat.prefs);
  }
}

// --- the contact picker ---

std::string picker_query(std::string_view typed) {
  size_t i = 0;
  while (i < typed.size() && typed[i] == '@') ++i;
  std::string q(typed.substr(i));
  for (char& c : q)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return q;
}

std::vector<PickerRow> contact_picker_rows(const PickerInput& in) {
  using K = PickerRow::Kind;
  auto matches = [&](const std::string& t) { return in.query.empty() || t.find(in.query) != std::string::npos; };
  std::vector<PickerRow> rows;
  std::vector<std::string> trusted, recent;
  for (const auto& t : in.trusted)
    if (matches(t)) trusted.push_back(t);
  for (const auto& t : in.recent)
    if (matches(t)) recent.push_back(t);
  if (trusted.empty()) {
    if (in.contacts_loading) rows.push_back({K::Loading, ""});
  } else {
    rows.push_back({K::Heading, tr("contacts.trusted")});
    for (auto& t : trusted) rows.push_back({K::Tag, t});
  }
  if (!recent.empty()) {
    rows.push_back({K::Heading, tr("contacts.recent")});
    for (auto& t : recent) rows.push_back({K::Tag, t});
  }
  const bool known = std::find(in.trusted.begin(), in.trusted.end(), in.query) != in.trusted.end() ||
                     std::find(in.recent.begin(), in.recent.end(), in.query) != in.recent.end();
  if (known || in.query.empty()) return rows;
  if (in.lookup_running) {
    rows.push_back({K::Loading, ""});
    return rows;
  }
  if (in.lookup && in.lookup->name == in.query) {
    if (in.lookup->error)
      rows.push_back({K::Note, clean_outside_text(*in.lookup->error)});
    else if (!in.lookup->found)
      rows.push_back({K::Note, tr("contacts.not_found")});
    else {
      rows.push_back({K::Tag, in.lookup->found->tag});
      rows.push_back({K::NotContact, tr("contacts.not_contact_note")});
    }
  }
  return rows;
}

}  // namespace vorna::app
