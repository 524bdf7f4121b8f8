#pragma once
// Whether large control frames may travel in the compressed wrapper.

namespace vorna::core {

// True unless the server disabled "zctl" or VORNA_PACKED is exactly "0" once trimmed.
bool packed_mode_from_env();

}  // namespace vorna::core
