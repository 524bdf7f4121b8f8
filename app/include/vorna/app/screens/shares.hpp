#pragma once
// Share links of the Nubra page: the account's links with their table texts, the share dialog
// that creates one and offers it for copying and mailing, the edit dialog and the revoke
// confirmation. The page opens the share dialog through open_share_dialog; drawing is in gui/.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/app/format.hpp"
#include "vorna/app/host.hpp"
#include "vorna/cloud/api.hpp"
#include "vorna/cloud/portals.hpp"
#include "vorna/rt/channel.hpp"

namespace vorna::app {

class AppState;

using ShareInfo = cloud::ShareInfo;

inline constexpr size_t kShareNameMax = 100, kShareMessageMax = 255;

struct ShareForm {
  std::string path, item_name;  // the shared item and its own name
  bool is_dir = false;
  std::string name, message, password, limit;
  unsigned expiry = 3;  // "in 7 days"
  std::optional<std::string> error;
  bool busy = false, message_focused = false;
  std::optional<cloud::ShareCreated> created;
};

struct EditShareForm {
  ShareInfo share;
  std::string name, message, password, limit;
  bool remove_password = false;
  unsigned expiry = 0;  // "(keep current)"
  std::optional<std::string> error;
  bool busy = false, message_focused = false;
};

struct ShareExpiryRow {
  const char* key;
  const char* english;
  std::optional<uint64_t> secs;  // none: nothing sent
};
std::vector<ShareExpiryRow> share_expiry_rows(bool editing);

// Blank: no limit; "+"? digits above zero. Invalid: nullopt.
std::optional<std::optional<uint64_t>> parse_share_limit(std::string_view text);
// Blank: keep the current limit; "+"? digits, 0 meaning unlimited. Invalid: nullopt.
std::optional<std::optional<uint64_t>> parse_edit_limit(std::string_view text);
// The first of: the name over 100 characters, the message over 255 (trimmed, in characters).
std::optional<std::string> validate_share_texts(std::string_view name, std::string_view message);
std::string share_limit_error();
std::string edit_limit_help();

cloud::NewShare share_create_request(const ShareForm& f);
cloud::ShareChanges share_edit_request(const EditShareForm& f);
std::string share_mail_link(const ShareForm& f);

// Table texts.
std::string share_item_label(const ShareInfo& s);
std::string share_access_text(const ShareInfo& s);
std::string share_downloads_text(const ShareInfo& s);
std::string share_expiry_text(const ShareInfo& s, int64_t now);

namespace share_action {
struct ShowShares {};
struct EditShare { std::string token; };
struct AskRevoke { std::string token; };
struct CreateShare {};
struct CloseShareDialog {};
struct SaveShareEdit {};
struct CancelShareEdit {};
struct ConfirmRevoke {};
struct CancelRevoke {};
struct CopyUrl { std::string url; };
struct OpenUrl { std::string url; };
struct MailLink {};
}  // namespace share_action
namespace sha = share_action;
using ShareAction = std::variant<sha::ShowShares, sha::EditShare, sha::AskRevoke, sha::CreateShare, sha::CloseShareDialog,
                                 sha::SaveShareEdit, sha::CancelShareEdit, sha::ConfirmRevoke, sha::CancelRevoke,
                                 sha::CopyUrl, sha::OpenUrl, sha::MailLink>;

namespace share_result {
struct Listed { cloud::CloudResult<std::vector<ShareInfo>> r; };
struct Created { uint64_t form_id = 0; cloud::CloudResult<cloud::ShareCreated> r; };
struct Updated { cloud::CloudResult<void> r; };
struct Revoked { cloud::CloudResult<void> r; };
}  // namespace share_result
namespace shr = share_result;
using ShareResult = std::variant<shr::Listed, shr::Created, shr::Updated, shr::Revoked>;

using ShareClientFactory = std::function<cloud::CloudClient(const std::string& address)>;

struct SharesState {
  SharesState();
  std::vector<ShareInfo> shares;
  bool busy = false, show_revoked = false, loaded = false;
  bool reload = false;  // a change succeeded: the list is asked for again
  std::optional<ShareForm> form;
  uint64_t form_id = 0;  // a late reply for an earlier dialog is dropped
  std::optional<EditShareForm> edit;
  std::optional<std::string> pending_revoke;
  uint8_t focus_request = 255;  // 0 share name, 1 edit name, 5 Revoke
  std::optional<std::string> list_error;  // the last listing failed
  std::optional<ShareAction> action;
  std::optional<cloud::CloudClient> cached_client;
  std::string client_url;
  ShareClientFactory client_factory;
  rt::Sender<ShareResult> results_tx;
  rt::Receiver<ShareResult> results_rx;
};

// The browser's "Share…" on one item.
void open_share_dialog(AppState& app, std::string path, bool is_dir);
bool share_dialog_open(const SharesState& st);
void post_share_action(SharesState& st, ShareAction a);
void apply_share_results(AppState& app);
void shares_apply_result(AppState& app, ShareResult r);
void apply_share_action(AppState& app, WindowHost* host, const std::string& server);
void spawn_list_shares(AppState& app, const std::string& server);
bool share_form_valid(const ShareForm& f);
bool edit_form_valid(const EditShareForm& f);

}  // namespace vorna::app
