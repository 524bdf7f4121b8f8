#pragma once
// One storage integration as the user described it. Its secret is never part of it.
#include <string>

namespace vorna::storage {

struct Profile {
  std::string id;
  std::string name;
  std::string provider_id;  // the provider preset, e.g. "amazon-s3", "azure-blob", "local-mount"
  std::string endpoint;     // S3: endpoint URL, empty for Amazon's regional one
  std::string region;       // S3: empty means "us-east-1"
  std::string bucket;       // bucket, container, or the local folder
  std::string access_key;   // S3: access key id; Azure: account name
  bool path_style = false;  // S3: path-style instead of virtual-hosted addressing
  bool allow_http = false;  // an endpoint with scheme http is allowed
  std::string prefix;       // key prefix the integration works under
  bool checksum = false;    // object-store uploads carry SHA-256 checksums
};

}  // namespace vorna::storage
