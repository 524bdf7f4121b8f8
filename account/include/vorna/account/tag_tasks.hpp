#pragma once
// The @tag operations that the screens start as tasks: each calls the service once through a
// TagClient, sends one TagTaskResult (carrying the screens' generation number back) on the
// result channel without waiting, and asks for a repaint. The requests that the screens send
// themselves (contact requests, offer completion, the profile key) are plain calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "vorna/account/restore.hpp"
#include "vorna/account/tag_client.hpp"
#include "vorna/account/tag_records.hpp"
#include "vorna/rt/channel.hpp"

namespace vorna::account {

struct OutgoingOffer {
  std::string offer_id;
  std::string to;
  std::string state = "pending";
  std::optional<std::string> room;
  uint64_t total_bytes = 0;
  int64_t expires_at = 0;
  bool operator==(const OutgoingOffer&) const = default;
};

struct TagTaskResult {
  struct Profile { TagResult<TagProfile> result; };
  struct Availability { std::string tag; TagResult<account::Availability> result; };
  struct Suggestions { std::vector<std::string> suggestions; };
  struct Claim { std::string tag; TagResult<TagProfile> result; };
  struct Settings { tl::expected<bool, std::string> result; };
  struct Resolve { std::string tag; TagResult<ResolvedTag> result; };
  struct History { std::string peer; int64_t before = 0; TagResult<std::vector<ChatMessage>> result; };
  struct MessageSent { std::string peer; std::string temp_id; TagResult<SentMessage> result; };
  struct MessageDeleted { std::string peer; std::optional<std::string> error; };
  struct OfferCreated { TagResult<OutgoingOffer> result; };
  struct OfferAccepted { std::string offer_id; std::string from; TagResult<AcceptResult> result; };
  struct Contacts { TagResult<std::vector<Contact>> result; };
  using Kind = std::variant<Profile, Availability, Suggestions, Claim, Settings, Resolve, History, MessageSent,
                            MessageDeleted, OfferCreated, OfferAccepted, Contacts>;

  uint64_t generation = 0;
  Kind kind;
};

// What every task gets from the screen that starts it.
struct TagTaskEnv {
  TagClient client;
  rt::Sender<TagTaskResult> results;
  std::function<void()> repaint;
  uint64_t generation = 0;
  SeedContext* seeds = nullptr;  // none: the process's (for the identity key)
};

struct OfferFile {
  std::string name;
  uint64_t size = 0;
};

// Profile and tag (the identity key is made on the blocking pool).
rt::Task<void> tag_profile_task(TagTaskEnv env);
rt::Task<void> tag_check_task(TagTaskEnv env, std::string tag);
rt::Task<void> tag_suggest_task(TagTaskEnv env, std::optional<std::string> base);  // nothing sent on failure
rt::Task<void> tag_claim_task(TagTaskEnv env, std::string tag);
rt::Task<void> tag_settings_task(TagTaskEnv env, bool enabled);
rt::Task<void> tag_resolve_task(TagTaskEnv env, std::string tag);
rt::Task<void> tag_register_key_task(TagTaskEnv env);  // reports to standard error only

// Chat.
rt::Task<void> tag_history_task(TagTaskEnv env, std::string peer, std::optional<int64_t> before);
rt::Task<void> tag_send_message_task(TagTaskEnv env, std::string peer, std::string text, std::string temp_id);
rt::Task<void> tag_delete_message_task(TagTaskEnv env, std::string peer, std::string message_id);

// Offers.
rt::Task<void> tag_offer_create_task(TagTaskEnv env, std::string to, std::vector<OfferFile> files);
rt::Task<void> tag_offer_accept_task(TagTaskEnv env, std::string offer_id, std::string from, bool also_trust);
rt::Task<void> tag_offer_decline_task(TagClient client, std::string offer_id);  // reports to standard error only
rt::Task<void> tag_offer_cancel_task(TagClient client, std::string offer_id);   // reports to standard error only
rt::Task<TagResult<void>> tag_offer_complete(const TagClient& client, std::string offer_id);

// Contacts.
rt::Task<void> tag_contacts_task(TagTaskEnv env);
rt::Task<TagResult<void>> tag_contact_request(const TagClient& client, std::string tag);
rt::Task<TagResult<void>> tag_contact_accept(const TagClient& client, std::string tag);
rt::Task<TagResult<void>> tag_contact_decline(const TagClient& client, std::string tag);
rt::Task<TagResult<void>> tag_contact_remove(const TagClient& client, std::string tag);

// The account's profile key.
rt::Task<TagResult<ProfileKeyReply>> tag_fetch_profile_key(const TagClient& client);

// Request bodies, keys in sorted order.
std::string claim_body(std::string_view tag, std::string_view pubkey);
std::string message_body(std::string_view text, std::string_view to);
std::string offer_body(const std::vector<OfferFile>& files, std::string_view to, uint64_t total_bytes);

}  // namespace vorna::account
