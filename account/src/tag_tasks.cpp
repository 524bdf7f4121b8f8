#include "vorna/account/tag_tasks.hpp"

#include <exception>

#include "vorna/account/identity_seed.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/json.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::account {

using Writer = core::json::Writer;

namespace {

void deliver(const TagTaskEnv& env, TagTaskResult::Kind kind) {
  TagTaskResult r{env.generation, std::move(kind)};
  (void)env.results.try_send(std::move(r));  // the screens may be gone
  if (env.repaint) env.repaint();
}

std::string one_key(std::string_view key, std::string_view value) {
  Writer w;
  w.begin_object().key(key).string(value).end_object();
  return w.take();
}

std::string one_bool(std::string_view key, bool value) {
  Writer w;
  w.begin_object().key(key).boolean(value).end_object();
  return w.take();
}

// The identity public key, made on the blocking pool.
rt::Task<Result<std::string>> identity_pubkey(SeedContext* seeds) {
  SeedContext& s = seeds ? *seeds : SeedContext::process();
  try {
    co_return co_await rt::spawn_blocking([&s] { return tag_identity_pubkey(s); });
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

std::string claim_body(std::string_view tag, std::string_view pubkey) {
  Writer w;
  w.begin_object().key("pubkey").string(pubkey).key("tag").string(tag).end_object();
  return w.take();
}

std::string message_body(std::string_view text, std::string_view to) {
  Writer w;
  w.begin_object().key("body").string(text).key("to").string(to).end_object();
  return w.take();
}

std::string offer_body(const std::vector<OfferFile>& files, std::string_view to, uint64_t total_bytes) {
  Writer w;
  w.begin_object().key("files").begin_array();
  for (const auto& f : files) w.begin_object().key("n").string(f.name).key("s").u64(f.size).end_object();
  w.end_array().key("to").string(to).key("totalBytes").u64(total_bytes).end_object();
  return w.take();
}

// --- profile and tag ---------------------------------------------------------------------------

rt::Task<void> tag_profile_task(TagTaskEnv env) {
  auto r = co_await tag_json(env.client, tag_get(env.client, "/me"), &decode_tag_profile);
  deliver(env, TagTaskResult::Profile{std::move(r)});
}

rt::Task<void> tag_check_task(TagTaskEnv env, std::string tag) {
  auto r = co_await tag_json(env.client, tag_get(env.client, "/check?tag=" + encode_tag_component(tag)),
                             &decode_availability);
  deliver(env, TagTaskResult::Availability{std::move(tag), std::move(r)});
}

rt::Task<void> tag_suggest_task(TagTaskEnv env, std::optional<std::string> base) {
  std::string path = base && !base->empty() ? "/suggest?base=" + encode_tag_component(*base) : "/suggest";
  auto r = co_await tag_json(env.client, tag_get(env.client, path), &decode_tag_suggestions);
  if (!r) co_return;
  deliver(env, TagTaskResult::Suggestions{std::move(r->suggestions)});
}

rt::Task<void> tag_claim_task(TagTaskEnv env, std::string tag) {
  auto key = co_await identity_pubkey(env.seeds);
  if (!key) {
    deliver(env, TagTaskResult::Claim{std::move(tag), tl::unexpected(TagError::other("identity key: " + key.error().text))});
    co_return;
  }
  auto req = tag_send_json(env.client, http::Method::Post, "/claim", claim_body(tag, *key));
  auto r = co_await tag_json(env.client, std::move(req), &decode_tag_profile);
  deliver(env, TagTaskResult::Claim{std::move(tag), std::move(r)});
}

rt::Task<void> tag_settings_task(TagTaskEnv env, bool enabled) {
  auto req = tag_send_json(env.client, http::Method::Put, "/settings", one_bool("enabled", enabled));
  auto r = co_await tag_json(env.client, std::move(req), &decode_tag_settings);
  tl::expected<bool, std::string> out = r ? tl::expected<bool, std::string>(r->enabled)
                                          : tl::unexpected(tag_error_text(r.error()));
  deliver(env, TagTaskResult::Settings{std::move(out)});
}

rt::Task<void> tag_resolve_task(TagTaskEnv env, std::string tag) {
  auto r = co_await tag_json(env.client, tag_get(env.client, "/resolve/" + encode_tag_component(tag)),
                             &decode_resolved_tag);
  deliver(env, TagTaskResult::Resolve{std::move(tag), std::move(r)});
}

rt::Task<void> tag_register_key_task(TagTaskEnv env) {
  auto key = co_await identity_pubkey(env.seeds);
  if (!key) {
    diag::line("[tag] identity key unavailable (" + key.error().text + ") — key not registered");
    co_return;
  }
  auto r = co_await tag_fetch(env.client, tag_send_json(env.client, http::Method::Post, "/key", one_key("pubkey", *key)));
  if (!r) diag::line("[tag] register_key failed: " + tag_error_text(r.error()));
}

// --- chat --------------------------------------------------------------------------------------

rt::Task<void> tag_history_task(TagTaskEnv env, std::string peer, std::optional<int64_t> before) {
  std::string path = "/messages?peer=" + encode_tag_component(peer);
  if (before) path += "&before=" + std::to_string(*before);
  auto r = co_await tag_json(env.client, tag_get(env.client, path), &decode_message_page);
  TagResult<std::vector<ChatMessage>> list =
      r ? TagResult<std::vector<ChatMessage>>(std::move(r->messages)) : tl::unexpected(std::move(r).error());
  deliver(env, TagTaskResult::History{std::move(peer), before.value_or(0), std::move(list)});
}

rt::Task<void> tag_send_message_task(TagTaskEnv env, std::string peer, std::string text, std::string temp_id) {
  auto req = tag_send_json(env.client, http::Method::Post, "/messages", message_body(text, peer));
  auto r = co_await tag_json(env.client, std::move(req), &decode_sent_message);
  deliver(env, TagTaskResult::MessageSent{std::move(peer), std::move(temp_id), std::move(r)});
}

rt::Task<void> tag_delete_message_task(TagTaskEnv env, std::string peer, std::string message_id) {
  auto r = co_await tag_fetch(env.client,
                              tag_post_empty(env.client, "/messages/" + encode_tag_component(message_id) + "/delete"));
  std::optional<std::string> error;
  if (!r) error = tag_error_text(r.error());
  deliver(env, TagTaskResult::MessageDeleted{std::move(peer), std::move(error)});
}

// --- offers ------------------------------------------------------------------------------------

rt::Task<void> tag_offer_create_task(TagTaskEnv env, std::string to, std::vector<OfferFile> files) {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  auto req = tag_send_json(env.client, http::Method::Post, "/offers", offer_body(files, to, total));
  auto r = co_await tag_json(env.client, std::move(req), &decode_created);
  TagResult<OutgoingOffer> out = tl::unexpected(TagError{});
  if (r)
    out = OutgoingOffer{r->offer_id, to, "pending", std::nullopt, total, r->expires_at};
  else
    out = tl::unexpected(std::move(r).error());
  deliver(env, TagTaskResult::OfferCreated{std::move(out)});
}

rt::Task<void> tag_offer_accept_task(TagTaskEnv env, std::string offer_id, std::string from, bool also_trust) {
  auto req = tag_send_json(env.client, http::Method::Post, "/offers/" + encode_tag_component(offer_id) + "/accept",
                           one_bool("alsoTrust", also_trust));
  auto r = co_await tag_json(env.client, std::move(req), &decode_accept_result);
  deliver(env, TagTaskResult::OfferAccepted{std::move(offer_id), std::move(from), std::move(r)});
}

rt::Task<void> tag_offer_decline_task(TagClient client, std::string offer_id) {
  auto r = co_await tag_fetch(client, tag_post_empty(client, "/offers/" + encode_tag_component(offer_id) + "/decline"));
  if (!r) diag::line("[tag] offer decline failed: " + tag_error_text(r.error()));
}

rt::Task<void> tag_offer_cancel_task(TagClient client, std::string offer_id) {
  auto r = co_await tag_fetch(client, tag_post_empty(client, "/offers/" + encode_tag_component(offer_id) + "/cancel"));
  if (!r) diag::line("[tag] offer cancel failed: " + tag_error_text(r.error()));
}

rt::Task<TagResult<void>> tag_offer_complete(const TagClient& client, std::string offer_id) {
  return tag_fetch(client, tag_post_empty(client, "/offers/" + encode_tag_component(offer_id) + "/complete"));
}

// --- contacts ----------------------------------------------------------------------------------

rt::Task<void> tag_contacts_task(TagTaskEnv env) {
  auto r = co_await tag_json(env.client, tag_get(env.client, "/contacts"), &decode_contact_list);
  TagResult<std::vector<Contact>> out =
      r ? TagResult<std::vector<Contact>>(contacts_of(*r)) : tl::unexpected(std::move(r).error());
  deliver(env, TagTaskResult::Contacts{std::move(out)});
}

rt::Task<TagResult<void>> tag_contact_request(const TagClient& client, std::string tag) {
  return tag_fetch(client, tag_send_json(client, http::Method::Post, "/contacts/request", one_key("tag", tag)));
}

rt::Task<TagResult<void>> tag_contact_accept(const TagClient& client, std::string tag) {
  return tag_fetch(client, tag_send_json(client, http::Method::Post, "/contacts/accept", one_key("tag", tag)));
}

rt::Task<TagResult<void>> tag_contact_decline(const TagClient& client, std::string tag) {
  return tag_fetch(client, tag_send_json(client, http::Method::Post, "/contacts/decline", one_key("tag", tag)));
}

rt::Task<TagResult<void>> tag_contact_remove(const TagClient& client, std::string tag) {
  return tag_fetch(client, tag_delete(client, "/contacts/" + encode_tag_component(tag)));
}

rt::Task<TagResult<ProfileKeyReply>> tag_fetch_profile_key(const TagClient& client) {
  return tag_json(client, tag_get(client, "/profile-key"), &decode_profile_key);
}

}  // namespace vorna::account
