/*
 * Checks host name syntax in a single pass, label by label.
 */
#include "host_name.hpp"

namespace vorna::transport::tls {

bool is_host_name(std::string_view name, bool underscore) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || (underscore && c == '_');
      if (!ldh || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  // No dot closes the last label, so it is checked here; "a." ends with label at 0 and is refused.
  return label > 0 && prev != '-';
}

}  // namespace vorna::transport::tls
