#pragma once
// The checks a Hello passes in the receive session before its file is received, in order:
// version, a file awaited, the catalog entry it names, the plan limit, then cv and fec mode.
#include <cstdint>
#include <optional>
#include <variant>

#include "vorna/core/control.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/held_catalog.hpp"
#include "vorna/recv/run_receive.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::recv {

// How an accepted Hello's file is received.
struct SessionHelloPlan {
  uint64_t lanes = 1;
  std::optional<core::FileNonce> nonce;
  uint8_t codec = core::kCodecNone;
  bool operator==(const SessionHelloPlan&) const = default;
};

// The Hello names another file than the catalog entry of the awaited index.
struct HelloMismatch {
  bool operator==(const HelloMismatch&) const = default;
};

using SessionHelloVerdict = std::variant<SessionHelloPlan, RunRefusal, HelloMismatch>;

// `quic`: the connection offers the QUIC connection FEC datagrams need.
SessionHelloVerdict check_session_hello(const core::Hello& h, std::optional<uint64_t> awaited,
                                        const HeldCatalog& catalog, const std::optional<signal::PlanLimit>& plan,
                                        bool quic);

}  // namespace vorna::recv
