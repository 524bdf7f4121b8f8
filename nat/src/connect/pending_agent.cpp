// Stand-ins until the agent on the platform's ICE library lands: a candidate parser and
// formatter with the field rules, the URL parser for IP literals, and an agent that gathers
// nothing and never finds a path.
#include <charconv>
#include <sstream>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/nat/candidate.hpp"
#include "vorna/nat/ice_agent.hpp"
#include "vorna/nat/ice_url.hpp"

namespace vorna::nat {
namespace {

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

const char* type_word(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

class UnavailableAgent final : public IceAgent {
 public:
  void on_local_candidate(CandidateHandler h) override { candidates_ = std::move(h); }
  void on_state(StateHandler h) override { (void)h; }
  IceCredentials local_credentials() const override { return {"pendingufrag", "pendingpassword0000000"}; }
  Result<void> gather() override {
    if (candidates_) candidates_(std::nullopt);
    return {};
  }
  Result<void> add_remote_candidate(const Candidate&) override { return {}; }
  rt::Task<Result<std::shared_ptr<IceConnection>>> connect(IceCredentials) override {
    co_return fail("no ICE agent in this build");
  }
  std::optional<SelectedPair> selected_pair() const override { return std::nullopt; }
  rt::Task<void> close() override { co_return; }

 private:
  CandidateHandler candidates_;
};

}  // namespace

std::optional<boost::asio::ip::address> Candidate::ip() const {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  return a;
}

Result<Candidate> parse_candidate(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 8 || f[6] != "typ") return fail("candidate: too few fields");
  Candidate c;
  c.foundation = f[0];
  auto component = number<uint16_t>(f[1]);
  auto priority = number<uint32_t>(f[3]);
  auto port = number<uint16_t>(f[5]);
  if (!component || !priority || !port) return fail("candidate: bad number");
  c.component = *component;
  c.transport = f[2];
  c.priority = *priority;
  c.address = f[4];
  c.port = *port;
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::Relay;
  else return fail("candidate: bad type");
  if (f.size() > 8 && f[8] == "raddr") {
    if (f.size() < 12) return fail("candidate: raddr needs rport");
    auto rport = number<uint16_t>(f[11]);
    if (!rport) return fail("candidate: bad number");
    c.related_address = f[9];
    c.related_port = *rport;
  } else if (f.size() > 8 && f[8] == "tcptype") {
    if (f.size() < 10) return fail("candidate: tcptype needs a value");
    c.tcp_type = f[9];
  }
  return c;
}

std::string format_candidate(const Candidate& c) {
  std::string s = c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                  std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " +
                  type_word(c.type);
  if (c.related_address && c.related_port)
    s += " raddr " + *c.related_address + " rport " + std::to_string(*c.related_port);
  if (c.tcp_type) s += " tcptype " + *c.tcp_type;
  return s;
}

Result<IceUrl> parse_ice_url(std::string_view text) {
  IceUrl u;
  std::string_view rest;
  if (text.rfind("turns:", 0) == 0) return fail("turns: is not supported");
  if (text.rfind("stun:", 0) == 0) {
    u.kind = IceServer::Kind::Stun;
    rest = text.substr(5);
  } else if (text.rfind("turn:", 0) == 0) {
    u.kind = IceServer::Kind::TurnUdp;
    rest = text.substr(5);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      const std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (query == "transport=tcp") u.kind = IceServer::Kind::TurnTcp;
      else if (query != "transport=udp") return fail("unknown query " + std::string(query));
    }
  } else {
    return fail("not a stun: or turn: url");
  }
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed bracket");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("junk after the address");
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    auto port = number<uint16_t>(rest.substr(1));
    if (!port || *port == 0) return fail("bad port");
    u.port = *port;
  }
  if (host.empty()) return fail("no host");
  u.host = std::string(host);
  return u;
}

rt::Task<Result<IceServer>> resolve_ice_url(IceUrl url, std::string username, std::string credential) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(url.host, ec);
  if (ec) co_return fail("cannot resolve " + url.host);
  IceServer s;
  s.kind = url.kind;
  s.address = boost::asio::ip::udp::endpoint(a, url.port);
  s.username = std::move(username);
  s.credential = std::move(credential);
  co_return s;
}

Result<SharedIceAgent> make_ice_agent(IceAgentConfig cfg) {
  (void)cfg;
  return std::make_shared<UnavailableAgent>();
}

}  // namespace vorna::nat
