#pragma once
// URL texts for log lines: the query (and fragment) of a web-seed URL can hold a presigned
// signature, which is a credential, so it never reaches a log.
#include <string>
#include <string_view>

namespace vorna::recv {

// The URL up to its first "?" or "#".
std::string url_without_query(std::string_view url);

}  // namespace vorna::recv
