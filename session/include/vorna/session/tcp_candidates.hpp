#pragma once
// The sender's half of the direct TLS-over-TCP road: the receiver's announced address list
// becomes a short list of dialable socket addresses (plus NAT64 counterparts), plain TCP probes
// started a stagger apart find the first address that answers, and the lanes connection is
// dialled there first, then at the others.
//
// States of one dial: collecting -> synthesising -> probing -> deciding -> dialling -> done
// (connected) or failed (the text names the announced list and the last error).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/session/https_limits.hpp"
#include "vorna/session/nat64.hpp"
#include "vorna/transport/lanes/lanes.hpp"

namespace vorna::session {

inline constexpr std::string_view kNoCandidateText = "no candidate addresses";

struct CandidateList {
  std::vector<boost::asio::ip::tcp::endpoint> addrs;  // without repeats, in list order
  std::string last_error{kNoCandidateText};
};

// Steps of the dial, exposed for tests: the first 8 non-empty entries resolved, each kept
// unless it fails to resolve or is never dialable (then last_error says why).
rt::Task<CandidateList> collect_https_candidates(std::string_view address_text);
// Appends the NAT64 counterpart of every eligible IPv4 address not already listed.
void add_nat64_candidates(CandidateList& list, const std::optional<Nat64Prefix>& prefix);
// True when some candidate is an IPv4 address that NAT64 would give a counterpart; only then is
// the prefix looked up.
bool needs_nat64_prefix(const CandidateList& list);

// One TCP connect to addr after index x stagger, limited to probe_connect; the connection is
// closed at once. "https connect {}: {}" or "https connect {}: no response (timed out)".
rt::Task<Result<boost::asio::ip::tcp::endpoint>> probe_https_candidate(boost::asio::ip::tcp::endpoint addr,
                                                                      uint32_t index, HttpsLimits limits = {});

// VORNA_HTTPS_FULL_REDIAL: on only when its trimmed value is exactly "1".
bool full_redial_from(std::optional<std::string_view> value);

struct HttpsDialParams {
  std::vector<transport::BondedInterface> interfaces;
  transport::SessionCert cert;
  std::string peer_fingerprint;
  wire::SessionToken token{};
};

// The lanes connection and the address it reached.
struct HttpsDialed {
  transport::SharedLaneConn conn;
  boost::asio::ip::tcp::endpoint peer;
};

// The whole dial. nat64: the prefix cell to use (the process's when null); full_redial: the
// switch (VORNA_HTTPS_FULL_REDIAL when nullopt). The failure text shows the announced list
// cleaned as any peer text. Dropping the call cancels its probes and its dial.
rt::Task<Result<HttpsDialed>> dial_https_candidates(std::string address_text, HttpsDialParams params,
                                                    HttpsLimits limits = {}, Nat64PrefixCache* nat64 = nullptr,
                                                    std::optional<bool> full_redial = std::nullopt);

// The failure text of a dial that reached no address.
std::string unreachable_receiver_text(std::string_view address_text, std::string_view last_error);

}  // namespace vorna::session
