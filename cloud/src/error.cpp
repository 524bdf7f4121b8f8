/*
 * Turns failed HTTP replies into CloudError values, and those values into text for the user.
 * cloud_error_from_response picks the kind from the status code and the JSON body, and
 * cloud_error_text words it, with byte counts in readable units. A plain message starts with its
 * status and a colon, and cloud_error_status reads the number back from that prefix, so the two
 * must agree on the format. Two request helpers, for query values and for the size header,
 * complete the file.
 */
#include "vorna/cloud/error.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"

namespace vorna::cloud {

// Steps are 1024, so 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". Rounding comes after the unit
// is chosen: 1048575 prints as "1024.0 KB". TB is the last unit, so larger counts just get a
// longer number.
std::string cloud_bytes_text(uint64_t n) {
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  if (n < 1024) return std::to_string(n) + " B";
  int u = 0;
  double div = 1024.0;
  while (u < 3 && n >= static_cast<uint64_t>(div) * 1024) {
    div *= 1024.0;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(n) / div, units[u]);
  return buf;
}

std::string cloud_error_text(const CloudError& e) {
  switch (e.kind) {
    case CloudError::Kind::NotSignedIn: return "not signed in: " + e.text;
    case CloudError::Kind::StorageQuota:
      return "storage quota exceeded (" + cloud_bytes_text(e.used) + " of " + cloud_bytes_text(e.limit) + " used)";
    case CloudError::Kind::MonthlyLimit:
      return "monthly " + e.limit_kind + " limit exceeded (" + cloud_bytes_text(e.used) + " of " +
             cloud_bytes_text(e.limit) + ")";
    case CloudError::Kind::Message: return e.text;
  }
  return e.text;
}

// Takes what stands before the first colon, so "404: gone" gives 404. Quota, monthly limit and
// sign-in errors give nothing, as their kind already tells the cause.
std::optional<uint16_t> cloud_error_status(const CloudError& e) {
  if (e.kind != CloudError::Kind::Message) return std::nullopt;
  auto colon = e.text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::optional<uint64_t> v = plus_decimal_value(utf8::trim_space(std::string_view(e.text).substr(0, colon)));
  // The range check also makes the narrowing to 16 bits lossless.
  if (!v || *v < 100 || *v > 599) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// Works on bytes, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. A slash
// stays as it is.
std::string encode_query_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char from a byte above 127 would index outside the hex table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

CloudError cloud_error_from_response(const http::Response& r) {
  // With exceptions off, a body that is not JSON comes back as discarded; a 502 with an HTML page
  // then ends as "502: request failed".
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  const bool object = !body.is_discarded() && body.is_object();
  auto count = [&](const char* key) -> uint64_t {
    if (!object) return 0;
    auto it = body.find(key);
    // A negative, fractional or text value counts as 0, like a missing key.
    if (it == body.end() || !it->is_number_unsigned()) return 0;
    return it->get<uint64_t>();
  };
  // The server's own words go to the user cleaned and shortened.
  auto server_text = [&](const char* key) -> std::optional<std::string> {
    if (!object) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return core::clean_outside_text(it->get_ref<const std::string&>());
  };
  std::string msg = server_text("error").value_or("request failed");
  if (auto failed = server_text("failed")) {
    // The find needs no object check here, since server_text gives a value only for an object.
    auto m = body.find("moved");
    if (m != body.end() && m->is_number_unsigned())
      msg += " (" + std::to_string(m->get<uint64_t>()) + " moved; stopped at " + *failed + ")";
    else
      msg += " (stopped at " + *failed + ")";
  }
  if (r.status == 401) return CloudError::not_signed_in(msg);
  // A 429 without a text "kind" falls through to the plain message and keeps its status there.
  if (r.status == 429)
    if (auto kind = server_text("kind")) return CloudError::monthly(std::move(*kind), count("used"), count("limit"));
  if (r.status == 507) return CloudError::quota(count("used"), count("limit"));
  return CloudError::message(std::to_string(r.status) + ": " + msg);
}

void insert_size_header(http::Request& req, uint64_t size) {
  // Drops earlier copies in whatever letter case, as HTTP header names ignore case, so exactly one
  // size remains.
  std::erase_if(req.headers, [](const http::Header& h) {
    std::string n = h.name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "x-vorna-size";
  });
  req.headers.push_back({"x-vorna-size", std::to_string(size)});
}

}  // namespace vorna::cloud
