#pragma once
// The account's branding on the pages its share links and portals open: the record, the brand
// name and the logo.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/cloud/api.hpp"

namespace vorna::cloud {

inline constexpr uint64_t kMaxLogoBytes = 524288;

struct Branding {
  bool allowed = false;
  std::string name{};
  bool has_logo = false;
  std::optional<std::string> logo_mime{};
  std::optional<uint64_t> logo_bytes{};
  std::optional<int64_t> updated_at{};
};
struct BrandLogo {
  std::string bytes{};
  std::string content_type{};
};
struct BrandingWithLogo {
  Branding branding{};
  std::optional<std::string> logo{};
};

Result<Branding> parse_branding(std::string_view body);
// The logo is fetched unless the record says there is none or `held_updated_at` is current;
// a failed logo fetch leaves the record standing, without logo.
rt::Task<CloudResult<BrandingWithLogo>> get_branding(const CloudClient& client, std::optional<int64_t> held_updated_at);
// None on 404.
rt::Task<CloudResult<std::optional<BrandLogo>>> get_brand_logo(const CloudClient& client);
rt::Task<CloudResult<Branding>> set_brand_name(const CloudClient& client, std::string name);
rt::Task<CloudResult<Branding>> upload_brand_logo(const CloudClient& client, std::string bytes, std::string content_type);
rt::Task<CloudResult<Branding>> delete_brand_logo(const CloudClient& client);

}  // namespace vorna::cloud
