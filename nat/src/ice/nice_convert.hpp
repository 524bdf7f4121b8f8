#pragma once
// Candidates and addresses between the agent library's forms and ours.
#include <nice/agent.h>

#include <optional>

#include <boost/asio/ip/udp.hpp>

#include <vorna/base/result.hpp>
#include <vorna/nat/candidate.hpp>

namespace vorna::nat::ice {

Candidate from_nice(const NiceCandidate& n);
// A new remote candidate for the stream (nice_candidate_free it); only UDP candidates with an
// IP literal as their address.
Result<NiceCandidate*> to_nice(const Candidate& c, guint stream_id);

std::optional<boost::asio::ip::udp::endpoint> to_endpoint(const NiceAddress& a);
bool to_nice_address(const boost::asio::ip::address& ip, uint16_t port, NiceAddress& out);

}  // namespace vorna::nat::ice
