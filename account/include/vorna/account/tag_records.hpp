#pragma once
// The reply records of the @tag service and their strict decoders: unknown keys are ignored;
// a key twice, a value of the wrong type, a missing required key or anything after the value
// fails the whole reply. Optional keys take their default when absent; null is accepted only
// where a record says "or null".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::account {

struct TagProfile {
  std::optional<std::string> tag;  // text or null
  bool claimed = false;            // required
  bool enabled = false;
  bool has_key = false;            // "hasKey"
  bool operator==(const TagProfile&) const = default;
};

struct Availability {
  bool available = false;  // required
  std::vector<std::string> suggestions;
  bool operator==(const Availability&) const = default;
};

struct TagSuggestions {
  std::vector<std::string> suggestions;
  bool operator==(const TagSuggestions&) const = default;
};

struct TagSettings {
  bool enabled = false;  // required
  bool operator==(const TagSettings&) const = default;
};

struct ResolvedTag {
  std::string tag;                    // required
  std::optional<std::string> pubkey;  // text or null
  bool operator==(const ResolvedTag&) const = default;
};

struct ProfileKeyReply {
  std::string key;   // required
  uint32_t gen = 0;  // required
  bool operator==(const ProfileKeyReply&) const = default;
};

struct ChatMessage {
  std::string id;    // required
  std::string body;  // required
  int64_t seq = 0;
  int64_t ts = 0;
  bool outgoing = false;  // "dir" exactly "out"
  bool operator==(const ChatMessage&) const = default;
};

struct MessagePage {
  std::vector<ChatMessage> messages;
  bool operator==(const MessagePage&) const = default;
};

struct SentMessage {
  std::string id;  // required
  int64_t ts = 0;
  bool operator==(const SentMessage&) const = default;
};

struct Created {
  std::string offer_id;    // "offerId", required
  int64_t expires_at = 0;  // "expiresAt"
  bool operator==(const Created&) const = default;
};

struct AcceptResult {
  bool sender_online = false;  // "senderOnline"
  std::string room;            // required
  bool operator==(const AcceptResult&) const = default;
};

enum class ContactState { Trusted, PendingOut, PendingIn };

// One entry of the contact list as the service sends it.
struct ContactWire {
  std::string tag;  // required
  std::string state;
  int64_t since = 0;
  std::optional<std::string> pubkey;  // text or null
  bool online = false;
  bool operator==(const ContactWire&) const = default;
};

struct Contact {
  std::string tag;
  ContactState state = ContactState::Trusted;
  int64_t since = 0;
  std::optional<std::string> pubkey;
  bool online = false;
  bool operator==(const Contact&) const = default;
};

// "trusted"; "pendingOut" or "pending_out"; "pendingIn" or "pending_in"; nothing for any other.
std::optional<ContactState> contact_state(std::string_view text);
// The entries whose state maps, in order.
std::vector<Contact> contacts_of(const std::vector<ContactWire>& wire);

Result<TagProfile> decode_tag_profile(std::string_view text);
Result<Availability> decode_availability(std::string_view text);
Result<TagSuggestions> decode_tag_suggestions(std::string_view text);
Result<TagSettings> decode_tag_settings(std::string_view text);
Result<ResolvedTag> decode_resolved_tag(std::string_view text);
Result<ProfileKeyReply> decode_profile_key(std::string_view text);
Result<ChatMessage> decode_chat_message(std::string_view text);
Result<MessagePage> decode_message_page(std::string_view text);
Result<SentMessage> decode_sent_message(std::string_view text);
Result<Created> decode_created(std::string_view text);
Result<AcceptResult> decode_accept_result(std::string_view text);
Result<std::vector<ContactWire>> decode_contact_list(std::string_view text);

}  // namespace vorna::account
