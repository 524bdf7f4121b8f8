#pragma once
// ICE candidates in their text form: the candidate attribute without its "candidate:" label,
// "foundation component transport priority address port typ type [raddr a rport p] [tcptype t]".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include <vorna/base/result.hpp>

namespace vorna::nat {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx" or "relay".
std::string_view candidate_type_name(CandidateType t);

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport;  // "udp"
  uint32_t priority = 0;
  std::string address;    // an IP literal, or a name (an mDNS ".local" name)
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> related_address;
  std::optional<uint16_t> related_port;
  std::optional<std::string> tcp_type;

  // The connection address when it is an IP literal.
  std::optional<boost::asio::ip::address> ip() const;
  bool operator==(const Candidate&) const = default;
};

// At least eight whitespace-separated fields; component and port 16-bit and priority 32-bit
// unsigned decimal; the eighth field host, srflx, prflx or relay; "raddr" takes the related
// address and "rport" with its port (twelve fields), "tcptype" a value (ten fields). Name-value
// extensions after those are accepted and dropped. Transport and TCP type come out lowercase.
// Errors are InvalidData "candidate: ...".
Result<Candidate> parse_candidate(std::string_view text);
// The text form; parse_candidate gives c back.
std::string format_candidate(const Candidate& c);

}  // namespace vorna::nat
