#pragma once
// The parameters of one transfer's connection as every starter builds them: a fresh TLS
// identity, and the TURN servers of the environment (with a source that derives time-limited
// credentials afresh for each attempt).
#include <cstdint>
#include <memory>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/session/records.hpp"

namespace vorna::session {

// The options' TURN servers and source are replaced by the environment's.
Result<SessionParams> make_session_params(std::string signal_url, std::string code, uint8_t role,
                                          SessionOptions options);
// The same with an identity made already.
SessionParams make_session_params(std::string signal_url, std::string code, uint8_t role, SessionOptions options,
                                  std::shared_ptr<const transport::SessionCert> identity);

}  // namespace vorna::session
