#pragma once
// Fixed ASCII labels mixed into hashes, key derivations and TLS exporters. Once shipped they never change:
// every peer and every device must use the same bytes. Each one's length is pinned by a test.
#include <string_view>

namespace vorna::transport::labels {
}  // namespace vorna::transport::labels
