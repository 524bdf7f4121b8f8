#pragma once
// The text of a caught exception, for error values and diagnostics lines.
#include <exception>
#include <string>

namespace vorna {

// what() of a std::exception; "unknown failure" for anything else thrown.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace vorna
