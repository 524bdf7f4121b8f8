#include "ice/nice_convert.hpp"

#include <string>

namespace vorna::nat::ice {

namespace asio = boost::asio;

std::optional<asio::ip::udp::endpoint> to_endpoint(const NiceAddress& a) {
  if (!nice_address_is_valid(&a)) return std::nullopt;
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, text);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(ip, static_cast<uint16_t>(nice_address_get_port(&a)));
}

bool to_nice_address(const asio::ip::address& ip, uint16_t port, NiceAddress& out) {
  nice_address_init(&out);
  if (!nice_address_set_from_string(&out, ip.to_string().c_str())) return false;
  nice_address_set_port(&out, port);
  return true;
}

Candidate from_nice(const NiceCandidate& n) {
  Candidate c;
  c.foundation = n.foundation;
  c.component = static_cast<uint16_t>(n.component_id);
  switch (n.transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP: c.transport = "udp"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE: c.transport = "tcp"; c.tcp_type = "active"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE: c.transport = "tcp"; c.tcp_type = "passive"; break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO: c.transport = "tcp"; c.tcp_type = "so"; break;
  }
  c.priority = n.priority;
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&n.addr, text);
  c.address = text;
  c.port = static_cast<uint16_t>(nice_address_get_port(&n.addr));
  switch (n.type) {
    case NICE_CANDIDATE_TYPE_HOST: c.type = CandidateType::Host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: c.type = CandidateType::ServerReflexive; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: c.type = CandidateType::PeerReflexive; break;
    case NICE_CANDIDATE_TYPE_RELAYED: c.type = CandidateType::Relay; break;
  }
  if (c.type != CandidateType::Host && nice_address_is_valid(&n.base_addr)) {
    nice_address_to_string(&n.base_addr, text);
    c.related_address = text;
    c.related_port = static_cast<uint16_t>(nice_address_get_port(&n.base_addr));
  }
  return c;
}

Result<NiceCandidate*> to_nice(const Candidate& c, guint stream_id) {
  if (c.transport != "udp") return fail(ErrorKind::Unsupported, "only UDP candidates are used");
  const auto ip = c.ip();
  if (!ip) return fail(ErrorKind::InvalidInput, "candidate address is not an IP address");
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  switch (c.type) {
    case CandidateType::Host: type = NICE_CANDIDATE_TYPE_HOST; break;
    case CandidateType::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case CandidateType::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case CandidateType::Relay: type = NICE_CANDIDATE_TYPE_RELAYED; break;
  }
  NiceCandidate* n = nice_candidate_new(type);
  n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  n->priority = c.priority;
  n->stream_id = stream_id;
  n->component_id = c.component;
  g_strlcpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (!to_nice_address(*ip, c.port, n->addr)) {
    nice_candidate_free(n);
    return fail(ErrorKind::InvalidInput, "candidate address is not an IP address");
  }
  if (c.related_address && c.related_port) {
    boost::system::error_code ec;
    auto rel = asio::ip::make_address(*c.related_address, ec);
    if (!ec) to_nice_address(rel, *c.related_port, n->base_addr);
  }
  return n;
}

}  // namespace vorna::nat::ice
