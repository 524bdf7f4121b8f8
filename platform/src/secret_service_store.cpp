/*
 * Keeps credentials in the desktop's Secret Service through libsecret's blocking calls. get, set
 * and remove find an item by the two attributes of schema(), service and username, and turn a
 * GError into a Result through service_fail. open_secret_service_store connects first, so that a
 * service that cannot be reached shows up there and not at the first lookup.
 */
#include "vorna/platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace vorna::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      kSecretSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,  // items that other clients stored under these attributes count too
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes the error and frees it.
tl::unexpected<Error> service_fail(GError* err) {
  // The message belongs to err, so it is copied before err is freed. A null err gives "unknown
  // error".
  std::string text = "secret service: ";
  text += err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return fail(ErrorKind::Other, std::move(text));
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view service, std::string_view account) {
  // libsecret takes zero-terminated strings, which a string_view does not promise.
  const std::string s(service), a(account);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", s.c_str(),
                                                          "username", a.c_str(), nullptr);
  if (err) {
    if (value) secret_value_unref(value);
    return service_fail(err);
  }
  // No value and no error means that there is no such item: a success holding an empty optional,
  // unlike a stored empty secret.
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  // Copied by length, so zero bytes inside the secret survive, and before the unref that may free
  // them.
  std::optional<std::string> out(std::string(bytes ? bytes : "", bytes ? len : 0));
  secret_value_unref(value);
  return out;
}

Result<void> SecretServiceStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string s(service), a(account);
  const std::string label = "Vorna: " + s + " " + a;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  // An item with the same service and username is replaced. The nullptr at the end closes the
  // attribute list.
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &err, "service", s.c_str(), "username", a.c_str(),
                                                        nullptr);
  secret_value_unref(value);
  if (!ok || err) return service_fail(err);
  return {};
}

Result<bool> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* err = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "username", a.c_str(), nullptr);
  if (err) return service_fail(err);
  // FALSE without an error means that nothing matched, which is not a failure.
  return removed != FALSE;
}

Result<std::shared_ptr<CredentialStore>> open_secret_service_store() {
  GError* err = nullptr;
  // OPEN_SESSION has the session for passing secrets set up now. The object serves only as a probe
  // and is released below, since the store's calls name no service object.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) return service_fail(err);
  if (err) g_error_free(err);
  g_object_unref(service);
  return std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>());
}

}  // namespace vorna::platform
