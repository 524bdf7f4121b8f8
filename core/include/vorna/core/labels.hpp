#pragma once
// Fixed ASCII labels mixed into hashes and key derivations. Once shipped they never change:
// every peer and every device must use the same bytes. Each one's length is pinned by a test.
#include <string_view>

namespace vorna::core::labels {
}  // namespace vorna::core::labels
