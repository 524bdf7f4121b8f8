#pragma once
// Request portals: public upload pages of the account whose uploads land in its storage.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/cloud/api.hpp"

namespace vorna::cloud {

struct Portal {
  std::string token{}, url{}, name{}, message{}, dest_path{};
  bool require_email = true, has_password = false;
  uint64_t max_package_bytes = 0, max_daily_bytes = 0;
  std::string notify_emails{};
  std::optional<int64_t> expires_at{};
  bool enabled = true, revoked = false;
  int64_t created_at = 0;
  uint64_t packages = 0, bytes = 0;
};
struct PortalCreated {
  std::string token{}, url{};
};
struct NewPortal {
  std::string name{};
  std::optional<std::string> dest_path{}, message{};
  std::optional<bool> require_email{};
  std::optional<std::string> password{};
  std::optional<uint64_t> max_package_bytes{}, max_daily_bytes{};
  std::optional<std::string> notify_emails{};
  std::optional<uint64_t> expires_secs{};
};
struct PortalChanges {
  std::optional<std::string> name{}, dest_path{}, message{};
  std::optional<bool> require_email{};
  std::optional<std::string> password{};
  std::optional<uint64_t> max_package_bytes{}, max_daily_bytes{};
  std::optional<std::string> notify_emails{};
  std::optional<uint64_t> expires_secs{};
  std::optional<bool> enabled{};
};
struct ShareChanges {
  std::optional<uint64_t> expires_secs{}, max_downloads{};
  std::optional<std::string> password{}, name{}, message{};
};

Result<std::vector<Portal>> parse_portals(std::string_view body);
std::string new_portal_body(const NewPortal& p);
// The bodies of a portal change and a share-link change: the present values only.
std::string portal_changes_body(const PortalChanges& c);
std::string share_changes_body(const ShareChanges& c);
// token and url of a reply read as a generic document (a repeated key: the last one).
Result<PortalCreated> parse_created(std::string_view body);

rt::Task<CloudResult<std::vector<Portal>>> list_portals(const CloudClient& client);
rt::Task<CloudResult<PortalCreated>> create_portal(const CloudClient& client, NewPortal portal);
rt::Task<CloudResult<void>> update_portal(const CloudClient& client, std::string token, PortalChanges changes);
// update_portal with only `enabled`.
rt::Task<CloudResult<void>> set_portal_enabled(const CloudClient& client, std::string token, bool enabled);
rt::Task<CloudResult<void>> delete_portal(const CloudClient& client, std::string token);
// PATCH of a share link's settings (the present values only).
rt::Task<CloudResult<void>> edit_share(const CloudClient& client, std::string token, ShareChanges changes);
rt::Task<CloudResult<PortalCreated>> duplicate_portal(const CloudClient& client, std::string token);

}  // namespace vorna::cloud
