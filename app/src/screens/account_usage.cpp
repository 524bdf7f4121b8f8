#include "vorna/app/screens/account_usage.hpp"

#include <algorithm>
#include <cctype>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/own_tag.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

std::string cap_text(uint64_t limit) { return limit == 0 ? tr("cloud.unlimited") : format_bytes_u(limit); }

std::string plan_shown(std::string_view plan) {
  std::string out(plan);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

UsageBar usage_bar(uint64_t used, uint64_t total, std::optional<std::string> label) {
  UsageBar bar;
  if (used > 0) {
    const double f = total == 0 ? 1.0 : static_cast<double>(used) / static_cast<double>(total);
    bar.fraction = static_cast<float>(std::clamp(f, 0.008, 1.0));
  }
  const std::string percent = format_percent(used, total);
  bar.text = label ? *label + " " + format_bytes_u(used) + " \u00B7 " + percent : percent;
  return bar;
}

std::optional<AccountUsageView> account_usage_view(const AppState& app) {
  if (!app.cloud_ui.status) return std::nullopt;
  const CloudAccountStatus& st = *app.cloud_ui.status;
  AccountUsageView v;
  const OwnTagView own = own_tag_view(app);
  v.choose_tag = !own.tag && own.choose;
  v.plan_line = fill_placeholders(tr("cloud.plan_line"), {{"plan", plan_shown(st.plan)}});
  if (auto limit = plan_limit_text(signal::limits_plan(), app.account->copy().plan))
    v.plan_line += " \u00B7 " + fill_placeholders(tr("host.max_file_size"), {{"limit", *limit}});
  v.storage_line = fill_placeholders(tr("cloud.storage_line"),
                                     {{"used", format_bytes_u(st.storage_used)}, {"cap", cap_text(st.storage_cap)}});
  if (st.storage_cap != 0) v.storage_bar = usage_bar(st.storage_used, st.storage_cap, std::nullopt);
  v.traffic_line = fill_placeholders(tr("cloud.traffic_line"), {{"month", st.month},
                                                                {"up", format_bytes_u(st.up_used)},
                                                                {"up_cap", cap_text(st.up_cap)},
                                                                {"down", format_bytes_u(st.down_used)},
                                                                {"down_cap", cap_text(st.down_cap)}});
  if (st.up_cap != 0) v.up_bar = usage_bar(st.up_used, st.up_cap, "\u2B06");
  if (st.down_cap != 0) v.down_bar = usage_bar(st.down_used, st.down_cap, "\u2B07");
  v.shares_line = tr_fill("cloud.shared_links_count", "Shared links ({n})", {{"n", std::to_string(app.shares.shares.size())}});
  return v;
}

void choose_tag_from_account(AppState& app) {
  choose_tag(app);
  if (app.dialog == Dialog::Account) app.dialog.reset();
}

}  // namespace vorna::app
