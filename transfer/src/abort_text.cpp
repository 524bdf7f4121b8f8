/*
 * Builds the abort message: the role picks the verb, and the handler flag tells an unconfirmed
 * code from a process with no handler set up; the dash is spelled as UTF-8 bytes.
 */
#include "vorna/transfer/abort_text.hpp"

namespace vorna::transfer {

std::string aborted_text(bool role_receive, bool handler_registered) {
  std::string role = role_receive ? "receive" : "send";
  if (handler_registered)
    return "aborted " + role +
           ": the security code (SAS) was not confirmed \xe2\x80\x94 if the two codes differ, a man-in-the-middle is "
           "relaying your transfer";
  return "aborted " + role +
         ": no SAS confirmation handler is configured, so the security code could not be verified \xe2\x80\x94 "
         "refusing to transfer (this is a fail-closed safety check)";
}

}  // namespace vorna::transfer
