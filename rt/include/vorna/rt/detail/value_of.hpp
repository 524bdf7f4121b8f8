#pragma once
#include <type_traits>
#include <variant>

namespace vorna::rt::detail {

// A storable stand-in for T (void becomes monostate).
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace vorna::rt::detail
