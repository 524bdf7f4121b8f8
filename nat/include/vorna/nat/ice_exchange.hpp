#pragma once
// Two agents meeting over a stream socket (a socket pair between two processes, say) whose
// other end runs the same: each side gathers, writes its credentials and candidates as text
// lines, reads the peer's, adds them and connects. For tools and benchmarks; connection set-up
// meets over the signaling room instead.
#include <memory>

#include <vorna/base/result.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/task.hpp>

namespace vorna::nat {

// fd stays the caller's (a duplicate is used). The agent's local-candidate handler is replaced.
rt::Task<Result<std::shared_ptr<IceConnection>>> exchange_and_connect(SharedIceAgent agent, int fd);

}  // namespace vorna::nat
