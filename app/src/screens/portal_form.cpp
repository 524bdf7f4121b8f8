// The Request page's pure parts: the portal editor's numbers, checks and requests, the picker's
// start folder, and the texts built from portals and packages.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"

namespace vorna::app {

namespace {

// Zeros are stripped only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2",
// while a whole "100" keeps its zeros.
std::string fixed_trimmed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string too_long(const char* field_key, const char* field_en, size_t max) {
  return tr_fill("request.too_long", "{field}: at most {max} characters",
                 {{"field", tr_or(field_key, field_en)}, {"max", std::to_string(max)}});
}

}  // namespace

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "é" with its two bytes
// counts as one.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts just before the lead byte of the first character too many, so no character is split. With
// max 2, "aéb" gives "aé", which is three bytes.
std::string cut_chars(std::string_view text, size_t max) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == max) return std::string(text.substr(0, i));
      ++n;
    }
  }
  return std::string(text);
}

bool blank(const std::optional<std::string>& text) { return !text || utf8::trim_space(*text).empty(); }

// Three outcomes: nullopt for text that is no valid number, a blank value for an empty field, or
// the bytes. A comma works as the decimal point, so "1,5" reads as 1.5.
std::optional<GibValue> parse_gib(std::string_view text) {
  std::string s = trimmed(text);
  if (s.empty()) return GibValue{};
  std::replace(s.begin(), s.end(), ',', '.');
  // A decimal number only: sign, digits, point, fraction, exponent (no hex, no inf or nan).
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be used up: "1.2.3" stops after "1.2" and is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Refuses zero and negative numbers, and also input such as "1e999" that overflows to infinity.
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  const double b = std::round(v * static_cast<double>(kGiB));
  // As a double this bound is 2^64. Casting a value that large to uint64_t is undefined, so it is
  // capped instead.
  if (b >= 18446744073709551615.0) return GibValue{false, std::numeric_limits<uint64_t>::max()};
  return GibValue{false, static_cast<uint64_t>(b)};
}

// No limit (0) becomes an empty field, which parse_gib reads back as blank. Two decimals can lose
// bytes, so the text is for display and for comparing, not an exact copy.
std::string format_gib(uint64_t bytes) {
  if (bytes == 0) return {};
  const double v = static_cast<double>(bytes) / static_cast<double>(kGiB);
  std::string two = fixed_trimmed(v, 2);
  if (two != "0") return two;
  // Below 0.005 GiB two decimals read 0, which the form refuses: as many decimals as it takes
  // to give the bytes back.
  for (int d = 3; d <= 15; ++d) {
    std::string s = fixed_trimmed(v, d);
    auto back = parse_gib(s);
    if (back && !back->blank && back->bytes == bytes) return s;
  }
  return fixed_trimmed(v, 15);
}

// Keeps the portal as it was, because portal_update_request compares the fields against it. The
// password and expiry keep the form's defaults, since neither is filled from the portal.
PortalForm portal_form_for_edit(const cloud::Portal& p) {
  PortalForm f;
  f.edited_portal = p;
  f.name = p.name;
  f.dest = p.dest_path;
  f.message = p.message;
  f.recipients = p.notify_emails;
  f.max_package_gb = format_gib(p.max_package_bytes);
  f.daily_cap_gb = format_gib(p.max_daily_bytes);
  f.require_email = p.require_email;
  return f;
}

// Returns the first problem found, or nullopt when the form can be sent. The name is measured
// after trimming, the message and recipients as typed.
std::optional<std::string> validate_portal_form(const PortalForm& f) {
  const std::string name = trimmed(f.name);
  if (name.empty()) return tr_or("request.name_required", "Give the portal a name.");
  if (char_count(name) > kPortalNameMax) return too_long("request.field_name", "Name", kPortalNameMax);
  if (char_count(f.message) > kPortalMessageMax) return too_long("request.field_message", "Message", kPortalMessageMax);
  if (char_count(f.recipients) > kPortalRecipientsMax)
    return too_long("request.field_recipients", "Recipients", kPortalRecipientsMax);
  if (!parse_gib(f.max_package_gb) || !parse_gib(f.daily_cap_gb))
    return tr_or("request.number_error", "Enter a number of gigabytes, or leave the field blank for the default.");
  return std::nullopt;
}

// The same index means different things in the two lists: row 1 is "never" when editing but 7 days
// when creating. Editing needs an explicit 0 for "never", because no value there means no change.
std::vector<ExpiryRow> portal_expiry_rows(bool editing) {
  if (editing)
    return {{"cloud.keep_current", "(keep current)", std::nullopt},
            {"cloud.expiry_never", "never", 0},
            {"cloud.expiry_7d", "in 7 days", 604800},
            {"cloud.expiry_30d", "in 30 days", 2592000},
            {"request.expiry_90d", "in 90 days", 7776000}};
  return {{"cloud.expiry_never", "never", std::nullopt},
          {"cloud.expiry_7d", "in 7 days", 604800},
          {"cloud.expiry_30d", "in 30 days", 2592000},
          {"request.expiry_90d", "in 90 days", 7776000}};
}

cloud::NewPortal portal_create_request(const PortalForm& f) {
  cloud::NewPortal p;
  p.name = trimmed(f.name);
  auto opt = [](std::string_view s) -> std::optional<std::string> {
    std::string t = trimmed(s);
    if (t.empty()) return std::nullopt;
    return t;
  };
  p.dest_path = opt(f.dest);
  p.message = opt(f.message);
  p.require_email = f.require_email;
  p.password = opt(f.password);
  // Text that parse_gib refuses is left out just like a blank field, so it is validate_portal_form
  // that has to report it beforehand.
  if (auto g = parse_gib(f.max_package_gb); g && !g->blank) p.max_package_bytes = g->bytes;
  if (auto g = parse_gib(f.daily_cap_gb); g && !g->blank) p.max_daily_bytes = g->bytes;
  p.notify_emails = opt(f.recipients);
  const auto rows = portal_expiry_rows(false);
  // An index past the end falls back to the last row: with four rows, 9 picks row 3, which is 90
  // days.
  p.expires_secs = rows[std::min<size_t>(f.expiry, rows.size() - 1)].secs;
  return p;
}

// Sets only the fields that differ from the stored portal. The result is nullopt both when no
// portal is being edited and when nothing changed.
std::optional<cloud::PortalChanges> portal_update_request(const PortalForm& f) {
  if (!f.edited_portal) return std::nullopt;
  const cloud::Portal& p = *f.edited_portal;
  cloud::PortalChanges c;
  bool any = false;
  auto set = [&any](auto& slot, auto value) {
    slot = std::move(value);
    any = true;
  };
  const std::string name = trimmed(f.name);
  if (name != p.name) set(c.name, name);
  const std::string dest = trimmed(f.dest);
  // A cleared folder counts as no change, whereas a cleared message below is sent as an empty
  // string.
  if (!dest.empty() && dest != p.dest_path) set(c.dest_path, dest);
  const std::string message = trimmed(f.message);
  // The stored text is trimmed too, or spaces around it would count as an edit.
  if (message != trimmed(p.message)) set(c.message, message);
  if (f.require_email != p.require_email) set(c.require_email, f.require_email);
  // An empty string stands for removal and wins over a newly typed password. A blank password
  // field alone changes nothing.
  if (f.remove_password) set(c.password, std::string());
  else if (std::string pw = trimmed(f.password); !pw.empty()) set(c.password, pw);
  auto limit = [&](const std::string& field, uint64_t stored, std::optional<uint64_t>& slot) {
    const std::string text = trimmed(field);
    // Compares texts, not bytes: a stored limit of 1.234 GiB shows as "1.23", and parsing the
    // untouched field would send the rounded value as a change. A cleared field sends 0, unless 0
    // was already stored.
    if (text == format_gib(stored)) return;
    auto g = parse_gib(text);
    set(slot, g && !g->blank ? g->bytes : uint64_t{0});
  };
  limit(f.max_package_gb, p.max_package_bytes, c.max_package_bytes);
  limit(f.daily_cap_gb, p.max_daily_bytes, c.max_daily_bytes);
  const std::string recipients = trimmed(f.recipients);
  if (recipients != trimmed(p.notify_emails)) set(c.notify_emails, recipients);
  const auto rows = portal_expiry_rows(true);
  if (auto secs = rows[std::min<size_t>(f.expiry, rows.size() - 1)].secs) set(c.expires_secs, *secs);
  if (!any) return std::nullopt;
  return c;
}

// "/a/b/" becomes "a/b", and a path of slashes alone becomes empty.
std::string picker_start_path(std::string_view dest) {
  std::string_view s = utf8::trim_space(dest);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// ---------------------------------------------------------------- texts

namespace {
std::optional<std::string> cleaned_nonblank(const std::optional<std::string>& t) {
  if (blank(t)) return std::nullopt;
  // Cleaning may leave nothing of a text that was not blank before, hence the second check for
  // empty.
  std::string c = trimmed(clean_outside_text(trimmed(*t)));
  if (c.empty()) return std::nullopt;
  return c;
}
}  // namespace

std::string package_sender_text(const cloud::Package& p) {
  if (auto n = cleaned_nonblank(p.sender_name)) return *n;
  if (auto e = cleaned_nonblank(p.sender_email)) return *e;
  return tr_or("request.pkg_anonymous", "anonymous");
}

// Prefers the package's own name, then the sender's name, then the email, skipping those that are
// blank once cleaned.
std::string package_display_name(const cloud::Package& p) {
  if (auto t = cleaned_nonblank(p.package_name)) return *t;
  if (auto n = cleaned_nonblank(p.sender_name)) return *n;
  if (auto e = cleaned_nonblank(p.sender_email)) return *e;
  return tr_or("request.untitled", "(untitled)");
}

// The flag is false just for the leading name or email and true for the lines that go with it. A
// sender with both gives three lines, one with neither gives two.
std::vector<std::pair<std::string, bool>> package_sender_lines(const cloud::Package& p) {
  std::vector<std::pair<std::string, bool>> out;
  const auto name = cleaned_nonblank(p.sender_name);
  const auto email = cleaned_nonblank(p.sender_email);
  const std::string unverified = tr_or("request.pkg_unverified", "unverified");
  if (name) {
    out.emplace_back(*name, false);
    if (email) out.emplace_back(*email + " \u00B7 " + unverified, true);
  } else if (email) {
    out.emplace_back(*email, false);
    out.emplace_back(unverified, true);
  } else {
    out.emplace_back(tr_or("request.pkg_anonymous", "anonymous"), true);
  }
  out.emplace_back(tr_fill("request.pkg_via", "via {portal}", {{"portal", clean_outside_text(p.portal_name)}}), true);
  return out;
}

std::string package_status_text(cloud::PackageStatus s) {
  switch (s) {
    case cloud::PackageStatus::Uploading: return tr_or("request.pkg_status_uploading", "uploading");
    case cloud::PackageStatus::Complete: return tr_or("request.pkg_status_complete", "complete");
    case cloud::PackageStatus::Abandoned: return tr_or("request.pkg_status_abandoned", "incomplete");
    // Leaves the switch for the untranslated word below, which also covers a value outside the
    // enum.
    case cloud::PackageStatus::Other: break;
  }
  return "other";
}

// Packages still uploading or complete are excluded.
bool package_deletable(const cloud::Package& p) {
  return p.status == cloud::PackageStatus::Abandoned || p.status == cloud::PackageStatus::Other;
}

std::string format_bytes_capped(uint64_t n) { return format_bytes_u(n); }

std::string package_notification_title(const cloud::Package& p) {
  return tr_fill("request.notif_title", "New package from {sender}", {{"sender", package_sender_text(p)}});
}

std::string package_notification_body(const cloud::Package& p) {
  // Only exactly one file takes the singular text; zero reads "0 files".
  if (p.files == 1) return tr_fill("request.notif_body_one", "1 file, {size}", {{"size", format_bytes_capped(p.bytes)}});
  return tr_fill("request.notif_body", "{n} files, {size}",
                 {{"n", std::to_string(p.files)}, {"size", format_bytes_capped(p.bytes)}});
}

// Works byte by byte, so a space becomes "%20" and "é" becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // In some locales isalnum accepts bytes from 0x80 up; the second test makes sure those are
    // still escaped.
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string mail_request_link(const cloud::Portal& p) {
  std::string subject = fill_placeholders(tr_or("request.mail_subject", "Please send me files: {name}"), {{"name", p.name}});
  // A translation without the placeholder would drop the name, so the bare name takes its place.
  // The body gets the same check for the link.
  if (subject.find(p.name) == std::string::npos) subject = p.name;
  std::string body = fill_placeholders(tr_or("request.mail_body", "Upload here: {url}"), {{"url", p.url}});
  if (body.find(p.url) == std::string::npos) body = p.url;
  // Added after that check, so a link inside the portal's message cannot hide that the body lacks
  // one.
  if (std::string m = trimmed(p.message); !m.empty()) body = m + "\n\n" + body;
  return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

// Without an expiry time a portal does not expire; at the exact second of expires_at it already
// has.
bool portal_expired(const cloud::Portal& p, int64_t now) { return p.expires_at && now >= *p.expires_at; }

bool portal_active(const cloud::Portal& p, int64_t now) { return p.enabled && !p.revoked && !portal_expired(p, now); }

// Revoked comes first, and a disabled portal reads "disabled" even when its time has also run out.
// The empty text is reached exactly when portal_active holds.
std::string portal_state_word(const cloud::Portal& p, int64_t now) {
  if (p.revoked) return tr_or("request.deleted", "deleted");
  if (p.enabled && portal_expired(p, now)) return tr_or("request.expired", "expired");
  if (p.enabled) return {};
  return tr_or("request.disabled", "disabled");
}

// Ignores case and surrounding spaces, so " Premium" passes; an empty or other plan name does not.
bool plan_allows_portals(std::string_view plan) {
  std::string p = trimmed(plan);
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p == "basic" || p == "premium" || p == "max";
}

}  // namespace vorna::app
