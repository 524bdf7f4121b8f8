/*
 * Keeps the signed-in session as one JSON text in the keychain. KeychainTokenStore opens the entry
 * afresh for each call and puts the failed step in front of the error text, while
 * write_stored_json and read_stored_json turn a Stored record into text and back. A missing entry
 * comes back as an empty optional and not as an error, and read_stored_session passes that
 * difference on, so callers can tell signed out from unreadable.
 */
#include "vorna/account/session_store.hpp"

#include <array>

#include "vorna/core/json.hpp"
#include "json_fields.hpp"
#include "vorna/core/keychain.hpp"

namespace vorna::account {

namespace {

Result<core::KeychainEntry> open_entry(const platform::CredentialStoreContext& stores, std::string_view key) {
  auto e = core::KeychainEntry::open(kAuthService, key, stores);
  if (!e) return fail("keychain open: " + e.error().text);
  return e;
}

}  // namespace

Result<std::optional<std::string>> KeychainTokenStore::read(std::string_view key) {
  auto e = open_entry(stores_, key);
  if (!e) return fail(e.error());
  auto v = e->read();
  if (!v) return fail("keychain read: " + v.error().text);
  return *v;
}

Result<void> KeychainTokenStore::write(std::string_view key, std::string_view value) {
  auto e = open_entry(stores_, key);
  if (!e) return fail(e.error());
  if (auto w = e->write(value); !w) return fail("keychain write: " + w.error().text);
  return {};
}

Result<void> KeychainTokenStore::remove(std::string_view key) {
  auto e = open_entry(stores_, key);
  if (!e) return fail(e.error());
  if (auto r = e->remove(); !r) return fail("keychain delete: " + r.error().text);
  return {};
}

// One store serves the whole process. It is made on the first call, which the language guards
// against threads arriving together.
std::shared_ptr<TokenStore> token_store() {
  static std::shared_ptr<TokenStore> store = std::make_shared<KeychainTokenStore>();
  return store;
}

std::string write_stored_json(const Stored& s) {
  core::json::Writer w;
  // An absent value is written as null, not left out, and optional_text_into turns null back into
  // an absent value, so a record survives the round trip.
  auto opt = [&](std::string_view k, const std::optional<std::string>& v) {
    w.key(k);
    if (v)
      w.string(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("refresh_token").string(s.refresh_token);
  w.key("subject").string(s.subject);
  w.key("username").string(s.username);
  opt("email", s.email);
  opt("picture", s.picture);
  opt("plan", s.plan);
  w.key("issuer").string(s.issuer);
  w.key("client_id").string(s.client_id);
  w.end_object();
  return w.take();
}

Result<Stored> read_stored_json(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kKeys = {"refresh_token", "subject", "username", "email",
                                                           "picture",       "plan",    "issuer",   "client_id"};
  // Bit i stands for kKeys[i]: 1, 2 and 4 are the first three keys, 64 and 128 are issuer and
  // client_id, and the unset 8, 16 and 32 are email, picture and plan. Keys, mask and switch must
  // change together. A key added later has to be optional, or sessions already stored no longer
  // load.
  constexpr uint64_t kRequired = 1 | 2 | 4 | 64 | 128;
  return core::json::read_document(text, [](core::json::Reader& r) -> Result<Stored> {
    Stored s;
    auto optional_text = [&r](std::optional<std::string>& out) { return detail::optional_text_into(r, out); };
    auto text_into = [&r](std::string& out) { return detail::text_into(r, out); };
    auto ok = r.read_fields(kKeys, kRequired, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return text_into(s.refresh_token);
        case 1: return text_into(s.subject);
        case 2: return text_into(s.username);
        case 3: return optional_text(s.email);
        case 4: return optional_text(s.picture);
        case 5: return optional_text(s.plan);
        case 6: return text_into(s.issuer);
        default: return text_into(s.client_id);
      }
    });
    if (!ok) return fail(ok.error());
    return s;
  });
}

Result<std::optional<Stored>> read_stored_session(TokenStore& store) {
  auto v = store.read(kSessionKey);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<Stored>{};
  auto s = read_stored_json(**v);
  if (!s) return fail("stored token parse: " + s.error().text);
  return std::optional<Stored>(std::move(*s));
}

Result<std::optional<Stored>> read_stored_session() { return read_stored_session(*token_store()); }

}  // namespace vorna::account
