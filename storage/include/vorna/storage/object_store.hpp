#pragma once
// The object-store client behind every storage that is not Google Drive: one interface with
// an S3 flavour (on our own signer) and a local-folder flavour. A store is shared by every
// copy of an opened storage and may be used by many tasks at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/profile.hpp"
#include "vorna/storage/s3/sign.hpp"

namespace vorna::storage {

struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  std::optional<std::string> etag;  // without quotes
  std::optional<int64_t> modified;  // Unix seconds (UTC), listings only
  std::optional<std::string> md5;   // declared by the store, lowercase hexadecimal
};

struct Listing {
  std::vector<ObjectMeta> objects;    // in key order
  std::vector<std::string> prefixes;  // delimited listings only: "a/b/" under "a/"
};

struct RetrySettings {
  unsigned max_retries = 10;
  std::chrono::milliseconds first_delay{100};
  std::chrono::milliseconds max_delay{15000};
  std::chrono::milliseconds give_up_after{180000};  // no retry starts later than this
};

// A storage request during which nothing moves either way for this long fails: a stalled
// server ends the call, while a long transfer that keeps moving goes on.
inline constexpr std::chrono::seconds kStorageIdleTimeout{60};
inline constexpr std::chrono::seconds kStorageConnectTimeout{30};

// The options of the stores' HTTP clients: the connect limit and the idle timeout.
http::ClientOptions storage_http_options(std::chrono::seconds idle_timeout = kStorageIdleTimeout);
// A request of `client` that ran into its idle timeout, before or during the reply's body,
// says "the server stopped answering (nothing moved for {N} s)".
Result<http::Response> idle_worded(const http::Client& client, Result<http::Response> r);
// A server's words (a reply body, an error field) for an error text: trimmed, cleaned of
// controls, line breaks and direction marks, and shortened as every outsider's text is.
std::string server_words(std::string_view text);

// Uploads one object in parts as its bytes come. Dropped unfinished, it leaves the upload
// unfinished on the storage (neither completed nor aborted).
class MultipartWriter {
 public:
  virtual ~MultipartWriter() = default;
  // Takes the bytes, sending every full part; first waits until at most `in_flight` part
  // uploads are running. An earlier part's failure is given here.
  virtual rt::Task<Result<void>> write(std::string bytes, unsigned in_flight) = 0;
  // Sends the rest and completes the object.
  virtual rt::Task<Result<void>> finish() = 0;
};

// Takes the next block of a streamed object; an error stops the stream with it.
using TakeBlock = std::function<rt::Task<Result<void>>(std::vector<uint8_t>)>;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // A missing object fails with ErrorKind::NotFound.
  virtual rt::Task<Result<ObjectMeta>> head(std::string key) const = 0;
  // The whole object, or the inclusive byte range.
  virtual rt::Task<Result<std::string>> get(std::string key, std::optional<s3::ByteRange> range) const = 0;
  // The whole object handed to `take` block by block, in order; only a few MiB are held at a
  // time, whatever its size.
  virtual rt::Task<Result<void>> get_stream(std::string key, TakeBlock take) const = 0;
  // The object's bytes counted as they stream and dropped.
  rt::Task<Result<uint64_t>> get_count(std::string key) const;
  virtual rt::Task<Result<void>> put(std::string key, std::string bytes) const = 0;
  // Keys starting with `prefix`; delimited: only those with no further "/" after it, the
  // rest folded into prefixes.
  virtual rt::Task<Result<Listing>> list(std::string prefix, bool delimited) const = 0;
  // The first key (in key order) starting with `prefix`, asked for alone; none when no key does.
  virtual rt::Task<Result<std::optional<ObjectMeta>>> first_object(std::string prefix) const = 0;
  // Removing a missing object is not an error.
  virtual rt::Task<Result<void>> remove(std::string key) const = 0;
  // Replaces an object already at `to`.
  virtual rt::Task<Result<void>> rename(std::string from, std::string to) const = 0;
  virtual Result<std::unique_ptr<MultipartWriter>> multipart(std::string key, uint64_t part_size) const = 0;
};

// An S3 bucket through our signed requests. Without an access key requests go unsigned.
Result<std::shared_ptr<const ObjectStore>> s3_object_store(Profile profile, std::string secret, http::Client client,
                                                           RetrySettings retry = {});
// An RFC 3339 date-time ("2024-05-01T10:00:00.123Z", "t" or " " also as the separator, any
// offset) as whole Unix seconds.
std::optional<int64_t> rfc3339_seconds(std::string_view text);

// Azure Blob Storage: one container of an account, or of the local storage emulator.
struct AzureSettings {
  std::string container;
  bool emulator = false;  // plain HTTP to the emulator; account, key and endpoint unused
  std::string account;
  std::string key;       // base64
  std::string endpoint;  // none: https://{account}.blob.core.windows.net
};
inline constexpr const char* kAzureEmulatorVar = "VORNA_AZURE_EMULATOR";  // its blob URL with the account
inline constexpr std::string_view kAzureEmulatorDefault = "http://127.0.0.1:10000/devstoreaccount1";
// The emulator's fixed, published development key.
inline constexpr std::string_view kAzureEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
Result<std::shared_ptr<const ObjectStore>> azure_object_store(const AzureSettings& settings, http::Client client,
                                                              RetrySettings retry = {});
// Creates the store's container; one that exists already is no error.
rt::Task<Result<void>> azure_create_container(std::shared_ptr<const ObjectStore> azure);

// Google Cloud Storage: one bucket through the JSON API.
struct GcsSettings {
  std::string bucket;
  std::string bucket_url;       // "gs://{bucket}", replacing `bucket` when given
  std::string service_account;  // the key's JSON; none: GOOGLE_APPLICATION_CREDENTIALS, else anonymous
};
inline constexpr const char* kGcsApiVar = "VORNA_GCS_API";  // the API's origin, for tests
Result<std::shared_ptr<const ObjectStore>> gcs_object_store(const GcsSettings& settings, http::Client client,
                                                            RetrySettings retry = {});

// A folder, whose files are the objects; keys are "/"-separated paths below it.
Result<std::shared_ptr<const ObjectStore>> local_object_store(const std::filesystem::path& root);

}  // namespace vorna::storage
