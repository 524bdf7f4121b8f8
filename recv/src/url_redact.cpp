/*
 * Cuts a URL before its first ? or #, if any.
 */
#include "vorna/recv/url_redact.hpp"

namespace vorna::recv {

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace vorna::recv
