#include "vorna/session/params.hpp"

#include <memory>
#include <utility>

#include "vorna/session/turn_settings.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::session {

Result<SessionParams> make_session_params(std::string signal_url, std::string code, uint8_t role,
                                          SessionOptions options) {
  transport::SessionCert cert = VORNA_TRY(transport::generate_self_signed_cert());
  return make_session_params(std::move(signal_url), std::move(code), role, std::move(options),
                             std::make_shared<const transport::SessionCert>(std::move(cert)));
}

SessionParams make_session_params(std::string signal_url, std::string code, uint8_t role, SessionOptions options,
                                  std::shared_ptr<const transport::SessionCert> identity) {
  SessionParams params;
  params.signal_url = std::move(signal_url);
  params.room_code = std::move(code);
  params.identity = std::move(identity);
  params.options = std::move(options);
  params.options.turn_servers = turn_config_from_env();
  params.options.turn_source = turn_source_from_env();
  params.role = role;
  return params;
}

}  // namespace vorna::session
