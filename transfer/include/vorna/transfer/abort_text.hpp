#pragma once
// The text both roles end a transfer with when the security-code gate does not let it through.
#include <string>

namespace vorna::transfer {

// role_receive: false for the sending role. handler_registered: a security-code confirmation
// handler is set up in this process.
std::string aborted_text(bool role_receive, bool handler_registered);

}  // namespace vorna::transfer
