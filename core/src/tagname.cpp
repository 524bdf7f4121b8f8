/*
 * Turns a typed tag name into its stored form, in lower case and without a leading @, or says why
 * it is invalid.
 */
#include "vorna/core/tagname.hpp"

namespace vorna::core {

Result<std::string> validate_tag_name(std::string_view typed) {
  if (typed.empty()) return fail(ErrorKind::InvalidInput, "empty");
  // Only one @ is dropped: "@Bob_1" becomes "bob_1", while "@@bob" and a lone "@" fail as invalid
  // characters. The length limits apply to what remains.
  if (typed.size() > 1 && typed.front() == '@') typed.remove_prefix(1);
  std::string name;
  name.reserve(typed.size());
  for (char c : typed) {
    if (c >= 'A' && c <= 'Z') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      name.push_back(c);
    } else {
      return fail(ErrorKind::InvalidInput, "invalid character");
    }
  }
  if (name.size() < kTagNameMin) return fail(ErrorKind::InvalidInput, "too short");
  if (name.size() > kTagNameMax) return fail(ErrorKind::InvalidInput, "too long");
  if (name.front() < 'a' || name.front() > 'z') return fail(ErrorKind::InvalidInput, "must start with a letter");
  return name;
}

}  // namespace vorna::core
