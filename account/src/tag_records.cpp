#include "vorna/account/tag_records.hpp"

#include <array>

#include "vorna/core/json.hpp"
#include "json_fields.hpp"

namespace vorna::account {

namespace json = core::json;

namespace {

// Value readers into fields; each reads exactly one value.
constexpr auto& text = detail::text_into;
constexpr auto& text_or_null = detail::optional_text_into;

Result<void> boolean(json::Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return fail(v.error());
  out = *v;
  return {};
}

Result<void> i64(json::Reader& r, int64_t& out) {
  auto v = r.read_i64();
  if (!v) return fail(v.error());
  out = *v;
  return {};
}

Result<void> texts(json::Reader& r, std::vector<std::string>& out) {
  out.clear();
  return r.read_array([&]() -> Result<void> {
    std::string s;
    if (auto ok = text(r, s); !ok) return ok;
    out.push_back(std::move(s));
    return {};
  });
}

template <size_t N, class T, class F>
Result<T> record(json::Reader& r, const std::array<std::string_view, N>& keys, uint64_t required, F&& field) {
  T v{};
  auto ok = r.read_fields(keys, required, [&](size_t i) { return field(v, i); });
  if (!ok) return fail(ok.error());
  return v;
}

template <class T, class F>
Result<T> document(std::string_view s, F&& read) {
  return json::read_document(s, [&](json::Reader& r) -> Result<T> { return read(r); });
}

Result<ChatMessage> read_chat_message(json::Reader& r) {
  static constexpr std::array<std::string_view, 5> k = {"id", "seq", "dir", "body", "ts"};
  return record<5, ChatMessage>(r, k, 1 | 8, [&](ChatMessage& m, size_t i) -> Result<void> {
    switch (i) {
      case 0: return text(r, m.id);
      case 1: return i64(r, m.seq);
      case 2: {
        std::string dir;
        if (auto ok = text(r, dir); !ok) return ok;
        m.outgoing = dir == "out";
        return {};
      }
      case 3: return text(r, m.body);
      default: return i64(r, m.ts);
    }
  });
}

Result<ContactWire> read_contact(json::Reader& r) {
  static constexpr std::array<std::string_view, 5> k = {"tag", "state", "since", "pubkey", "online"};
  return record<5, ContactWire>(r, k, 1, [&](ContactWire& c, size_t i) -> Result<void> {
    switch (i) {
      case 0: return text(r, c.tag);
      case 1: return text(r, c.state);
      case 2: return i64(r, c.since);
      case 3: return text_or_null(r, c.pubkey);
      default: return boolean(r, c.online);
    }
  });
}

}  // namespace

std::optional<ContactState> contact_state(std::string_view t) {
  if (t == "trusted") return ContactState::Trusted;
  if (t == "pendingOut" || t == "pending_out") return ContactState::PendingOut;
  if (t == "pendingIn" || t == "pending_in") return ContactState::PendingIn;
  return std::nullopt;
}

std::vector<Contact> contacts_of(const std::vector<ContactWire>& wire) {
  std::vector<Contact> out;
  for (const auto& w : wire)
    if (auto st = contact_state(w.state)) out.push_back({w.tag, *st, w.since, w.pubkey, w.online});
  return out;
}

Result<TagProfile> decode_tag_profile(std::string_view s) {
  return document<TagProfile>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 4> k = {"tag", "claimed", "enabled", "hasKey"};
    return record<4, TagProfile>(r, k, 2, [&](TagProfile& p, size_t i) -> Result<void> {
      switch (i) {
        case 0: return text_or_null(r, p.tag);
        case 1: return boolean(r, p.claimed);
        case 2: return boolean(r, p.enabled);
        default: return boolean(r, p.has_key);
      }
    });
  });
}

Result<Availability> decode_availability(std::string_view s) {
  return document<Availability>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 2> k = {"available", "suggestions"};
    return record<2, Availability>(r, k, 1, [&](Availability& a, size_t i) {
      return i == 0 ? boolean(r, a.available) : texts(r, a.suggestions);
    });
  });
}

Result<TagSuggestions> decode_tag_suggestions(std::string_view s) {
  return document<TagSuggestions>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 1> k = {"suggestions"};
    return record<1, TagSuggestions>(r, k, 0, [&](TagSuggestions& t, size_t) { return texts(r, t.suggestions); });
  });
}

Result<TagSettings> decode_tag_settings(std::string_view s) {
  return document<TagSettings>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 1> k = {"enabled"};
    return record<1, TagSettings>(r, k, 1, [&](TagSettings& t, size_t) { return boolean(r, t.enabled); });
  });
}

Result<ResolvedTag> decode_resolved_tag(std::string_view s) {
  return document<ResolvedTag>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 2> k = {"tag", "pubkey"};
    return record<2, ResolvedTag>(r, k, 1, [&](ResolvedTag& t, size_t i) {
      return i == 0 ? text(r, t.tag) : text_or_null(r, t.pubkey);
    });
  });
}

Result<ProfileKeyReply> decode_profile_key(std::string_view s) {
  return document<ProfileKeyReply>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 2> k = {"key", "gen"};
    return record<2, ProfileKeyReply>(r, k, 3, [&](ProfileKeyReply& p, size_t i) -> Result<void> {
      if (i == 0) return text(r, p.key);
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      p.gen = *v;
      return {};
    });
  });
}

Result<ChatMessage> decode_chat_message(std::string_view s) { return document<ChatMessage>(s, read_chat_message); }

Result<MessagePage> decode_message_page(std::string_view s) {
  return document<MessagePage>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 1> k = {"messages"};
    return record<1, MessagePage>(r, k, 0, [&](MessagePage& p, size_t) {
      return r.read_array([&]() -> Result<void> {
        auto m = read_chat_message(r);
        if (!m) return fail(m.error());
        p.messages.push_back(std::move(*m));
        return {};
      });
    });
  });
}

Result<SentMessage> decode_sent_message(std::string_view s) {
  return document<SentMessage>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 2> k = {"id", "ts"};
    return record<2, SentMessage>(r, k, 1, [&](SentMessage& m, size_t i) { return i == 0 ? text(r, m.id) : i64(r, m.ts); });
  });
}

Result<Created> decode_created(std::string_view s) {
  return document<Created>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 2> k = {"offerId", "expiresAt"};
    return record<2, Created>(r, k, 1, [&](Created& c, size_t i) { return i == 0 ? text(r, c.offer_id) : i64(r, c.expires_at); });
  });
}

Result<AcceptResult> decode_accept_result(std::string_view s) {
  return document<AcceptResult>(s, [](json::Reader& r) {
    static constexpr std::array<std::string_view, 2> k = {"senderOnline", "room"};
    return record<2, AcceptResult>(r, k, 2, [&](AcceptResult& a, size_t i) {
      return i == 0 ? boolean(r, a.sender_online) : text(r, a.room);
    });
  });
}

Result<std::vector<ContactWire>> decode_contact_list(std::string_view s) {
  return document<std::vector<ContactWire>>(s, [](json::Reader& r) -> Result<std::vector<ContactWire>> {
    std::vector<ContactWire> out;
    auto ok = r.read_array([&]() -> Result<void> {
      auto c = read_contact(r);
      if (!c) return fail(c.error());
      out.push_back(std::move(*c));
      return {};
    });
    if (!ok) return fail(ok.error());
    return out;
  });
}

}  // namespace vorna::account
