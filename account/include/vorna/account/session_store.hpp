#pragma once
// The stored sign-in session: one credential-store entry (service "vorna.auth", account
// "tokens") holding the JSON text of a Stored record. Nothing of it stays in memory; every
// reader goes to the store again.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/platform/credential_store.hpp"

namespace vorna::account {

inline constexpr std::string_view kAuthService = "vorna.auth";
inline constexpr std::string_view kSessionKey = "tokens";
inline constexpr std::string_view kProbeKey = "store-probe";

// Text values by key. Errors are one line of text.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The value, or none when the key has no entry.
  virtual Result<std::optional<std::string>> read(std::string_view key) = 0;
  // Creates the entry or replaces its value.
  virtual Result<void> write(std::string_view key, std::string_view value) = 0;
  // A key without entry counts as removed.
  virtual Result<void> remove(std::string_view key) = 0;
};

// The credential store's entries under "vorna.auth", one store call per operation. Failures:
// "keychain open: {}", "keychain read: {}", "keychain write: {}", "keychain delete: {}".
class KeychainTokenStore final : public TokenStore {
 public:
  explicit KeychainTokenStore(const platform::CredentialStoreContext& stores = platform::CredentialStoreContext::process())
      : stores_(stores) {}
  Result<std::optional<std::string>> read(std::string_view key) override;
  Result<void> write(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;

 private:
  const platform::CredentialStoreContext& stores_;
};

// The process's token store, over the process's credential store.
std::shared_ptr<TokenStore> token_store();

// The account part of a session.
struct SignedInAccount {
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  bool operator==(const SignedInAccount&) const = default;
};

struct Stored {
  std::string refresh_token;
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::string issuer;     // without trailing "/"
  std::string client_id;
  bool operator==(const Stored&) const = default;

  SignedInAccount account() const { return {subject, username, email, picture, plan}; }
};

// Compact JSON with the eight keys in the record's order; absent optional fields as null.
std::string write_stored_json(const Stored& s);
// One object, white space around it allowed; unknown keys ignored; the five required keys
// must be strings, the optional ones strings, null or missing; a key twice or anything after
// the object is refused. The error is the reader's message.
Result<Stored> read_stored_json(std::string_view text);

// The session under "tokens": none when there is no entry; "stored token parse: {}" when its
// value does not read; the store's text when the read fails.
Result<std::optional<Stored>> read_stored_session(TokenStore& store);
Result<std::optional<Stored>> read_stored_session();

}  // namespace vorna::account
