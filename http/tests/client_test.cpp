/*
 * Runs the HTTP client against a Node peer on loopback and checks what arrives on either side.
 * Each test starts its own peer and runtime, sends requests with block_on or spawn, and often
 * reads the peer's JSON echo to learn what the server really saw. Failures are sorted by when they
 * occur: before the headers the send itself gives an error, after them the response stands and
 * carries a body error. Limits, sinks, pinned addresses, aborted tasks and shared use are set up
 * through the client's options and the requests.
 */
#include "vorna/http/client.hpp"

#include <chrono>
#include <map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_peer.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::http {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::HttpPeer;

Client make_client(ClientOptions o = {}) {
  auto c = Client::create(std::move(o));
  if (!c) throw std::runtime_error(c.error().text);
  return *c;
}

// Header names the server saw, lower-cased, with their values.
std::map<std::string, std::string> seen_headers(const Json& echo) {
  std::map<std::string, std::string> out;
  auto raw = echo["headers"].get<std::vector<std::string>>();
  // The peer lists names and values in turn in one flat array, so the loop takes two entries at a
  // time. A name that occurs twice keeps its last value.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string n = raw[i];
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[n] = raw[i + 1];
  }
  return out;
}

// The echoed headers are checked both ways: those given must arrive with their values, and some
// that a client might add by itself must be absent.
TEST(HttpClient, SendsMethodBodyAndOnlyTheHeadersAskedFor) {
  HttpPeer peer;
  rt::Runtime rt(2, 2);
  Client client = make_client();
  struct Case {
    Method method;
    const char* name;
    std::optional<std::string> body;
    std::vector<Header> headers;
  };
  std::vector<Case> cases = {
      {Method::Get, "GET", std::nullopt, {}},
      {Method::Post, "POST", std::string("a=1&b=2"), {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {Method::Post, "POST", std::nullopt, {}},
      {Method::Put, "PUT", std::string(R"({"enabled":true})"), {{"Content-Type", "application/json"}}},
      {Method::Delete, "DELETE", std::nullopt, {{"Authorization", "Bearer t0k"}}},
      {Method::Patch, "PATCH", std::string(R"({"name":"x"})"), {{"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(client.send({c.method, peer.url("/echo?x=1"), c.headers, c.body}));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->http_version, 11) << c.name;
    Json echo = Json::parse(r->body);
    EXPECT_EQ(echo["method"], c.name);
    EXPECT_EQ(echo["url"], "/echo?x=1");
    // A request without a body and one with an empty body look the same in the echo, so nullopt is
    // compared as "".
    EXPECT_EQ(echo["body"], c.body.value_or(""));
    auto h = seen_headers(echo);
    EXPECT_FALSE(h.count("expect")) << c.name;
    EXPECT_FALSE(h.count("user-agent")) << c.name;
    // The POST with neither body nor headers matters most here, as a client that labels POST data
    // by default would fail on it.
    if (c.headers.empty()) {
      EXPECT_FALSE(h.count("content-type")) << c.name << " got a content type of its own";
    }
    for (const auto& want : c.headers) {
      std::string n = want.name;
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(h[n], want.value) << c.name;
    }
  }
  // The query tells the peer what to answer, with "+" standing for a space in the body.
  auto resp = rt.block_on(client.send({Method::Get, peer.url("/status/418?type=text/plain&body=short+and+stout")}));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->body, "short and stout");
  // The upper-case name checks that header lookup ignores case.
  EXPECT_EQ(resp->header("CONTENT-TYPE").value_or(""), "text/plain");
  // An error status is an ordinary reply: 418 with a complete body leaves body_error unset.
  EXPECT_FALSE(resp->body_error);

  // HEAD: the status and headers of a GET, no body read.
  auto head = rt.block_on(client.send({Method::Head, peer.url("/status/418?type=text/plain&body=short+and+stout")}));
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 418);
  EXPECT_EQ(head->header("content-type").value_or(""), "text/plain");
  EXPECT_EQ(head->body, "");
  EXPECT_FALSE(head->body_error);
}

TEST(HttpClient, ConnectionsLeaveFromTheLocalAddressAsked) {
  HttpPeer peer;
  rt::Runtime rt(1, 1);
  for (const char* local : {"127.0.0.2", "127.0.0.3"}) {
    ClientOptions o;
    o.local_address = local;
    auto client = Client::create(o);
    ASSERT_TRUE(client);
    auto r = rt.block_on(client->send({Method::Get, peer.url("/echo")}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(Json::parse(r->body)["remote"], local);
  }
  // An address this host does not have cannot be bound.
  ClientOptions o;
  // This address is from a block reserved for documentation. Creating the client still works; the
  // failure comes with the send.
  o.local_address = "192.0.2.1";
  auto r = rt.block_on(Client::create(o)->send({Method::Get, peer.url("/echo")}));
  EXPECT_FALSE(r);
}

TEST(HttpClient, FailuresBeforeTheHeadersAreErrorsAndLaterOnesAreBodyErrors) {
  HttpPeer peer;
  rt::Runtime rt(2, 2);
  // A stalled answer ends in the time limit; the body cases need only that the headers come
  // before it, which loopback does well within the longer one.
  ClientOptions o;
  // The options object is reused: quick is made with the short limit before the longer limit and
  // the body cap are set for bodies.
  o.request_timeout = 300ms;
  Client quick = make_client(o);
  o.request_timeout = 3000ms;
  o.max_body_bytes = 1000;
  Client bodies = make_client(o);

  // Nothing listens on a port that was just given back.
  int closed_port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // before the request is sent.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto refused = rt.block_on(quick.send({Method::Get, "http://127.0.0.1:" + std::to_string(closed_port) + "/"}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());
  // A refused connection must be told apart from the stall below, where the connection was made
  // and the kind is TimedOut.
  EXPECT_TRUE(is_connect_failure(refused.error())) << refused.error().text;

  auto stalled = rt.block_on(quick.send({Method::Get, peer.url("/stall")}));
  ASSERT_FALSE(stalled) << "a server that never answers must end in the time limit";
  EXPECT_NE(stalled.error().text.find("timed out"), std::string::npos) << stalled.error().text;
  EXPECT_EQ(stalled.error().kind, ErrorKind::TimedOut) << "the connection stood, so this is no connect failure";

  // A request's own limit replaces the client's.
  Request own{Method::Get, peer.url("/stall")};
  // Sent through bodies, whose own limit is 3000ms, so the shorter value has to come from the
  // request.
  own.timeout = 200ms;
  auto own_stalled = rt.block_on(bodies.send(own));
  ASSERT_FALSE(own_stalled);
  EXPECT_EQ(own_stalled.error().kind, ErrorKind::TimedOut);

  // kept is how many bytes must survive in the response after the body breaks off. Zero marks the
  // case stopped by the size limit, where the length kept is not checked.
  struct BodyCase {
    const char* path;
    size_t kept;
  };
  // With the cap at 1000 bytes, 1001 is the smallest body that goes over it.
  for (auto c : {BodyCase{"/partial", 10}, BodyCase{"/slow-body", 5}, BodyCase{"/big?n=1001", 0}}) {
    auto r = rt.block_on(bodies.send({Method::Get, peer.url(c.path)}));
    ASSERT_TRUE(r) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->status, 200) << c.path;
    ASSERT_TRUE(r->body_error) << c.path;
    EXPECT_EQ(r->too_large, c.kept == 0) << c.path << ": only the size limit's error says so";
    if (c.kept) {
      EXPECT_EQ(r->body.size(), c.kept) << c.path;
    }
  }
  // Exactly 1000 bytes still pass, so the limit is inclusive.
  auto fits = rt.block_on(bodies.send({Method::Get, peer.url("/big?n=1000")}));
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), 1000u);
}

TEST(HttpClient, ABodySinkTakesTheBodyAndMayRefuseIt) {
  HttpPeer peer;
  rt::Runtime rt(2, 2);
  ClientOptions o;
  o.max_body_bytes = 10;  // the sink, not the client, decides how much is enough
  Client client = make_client(o);
  size_t got = 0;
  Request all{Method::Get, peer.url("/big?n=300000")};
  // The lambda captures got by reference, which is sound because block_on returns only after the
  // send has finished. A byte other than 'a' refuses the body and would show up as a body error.
  all.body_sink = [&](std::span<const uint8_t> piece) {
    for (uint8_t b : piece)
      if (b != 'a') return false;
    got += piece.size();
    return true;
  };
  auto r = rt.block_on(client.send(all));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(got, 300000u);
  // Bytes given to the sink are not kept in the response as well, and 300000 of them pass although
  // the client's limit is 10.
  EXPECT_TRUE(r->body.empty());

  Request refuse{Method::Get, peer.url("/big?n=300000")};
  // Refusing the first piece does not fail the send: the response is still returned, with the
  // refusal as its body error.
  refuse.body_sink = [](std::span<const uint8_t>) { return false; };
  auto refused = rt.block_on(client.send(refuse));
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->body_error);
  EXPECT_EQ(*refused->body_error, "body refused by the receiver");

  // A sink that takes only successful replies: it sees the final head before the first byte,
  // and an error reply's body stays in the response.
  struct Case {
    std::string path;
    int status;
    size_t to_sink;
    std::string body;
  };
  // For the 404 the sink must get nothing and the body must stay in the response; "gone" is 4
  // bytes and fits the client's limit of 10.
  const Case cases[] = {{"/big?n=300000", 200, 300000, ""}, {"/status/404?body=gone", 404, 0, "gone"}};
  for (const auto& c : cases) {
    // Stays empty until sink_if runs, which lets the sink notice a byte that comes too early and
    // refuse it.
    std::optional<int> seen;
    size_t sunk = 0;
    Request req{Method::Get, peer.url(c.path)};
    req.sink_if = [&](int status, const std::vector<Header>&) {
      seen = status;
      return status == 200;
    };
    req.body_sink = [&](std::span<const uint8_t> piece) {
      if (!seen) return false;  // a byte before the head
      sunk += piece.size();
      return true;
    };
    auto r = rt.block_on(client.send(req));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(seen, c.status) << c.path;
    EXPECT_FALSE(r->body_error) << c.path;
    EXPECT_EQ(sunk, c.to_sink) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
}

TEST(HttpClient, APinnedClientReachesOnlyThePinnedAddressesAndNoProxy) {
  HttpPeer peer;
  rt::Runtime rt(2, 2);
  const std::string port = std::to_string(peer.port());
  ClientOptions o;
  o.use_proxy_env = false;
  // Names under .invalid never resolve in DNS, so reaching the peer by this name shows that the
  // pinned address was used.
  o.pin = HostPin{"seed.invalid", static_cast<uint16_t>(peer.port()), {"127.0.0.1"}};
  Client pinned = make_client(o);
  // A proxy in the environment that would see the request in absolute form.
  ::setenv("http_proxy", peer.url("").c_str(), 1);
  // The destructor runs even when an ASSERT leaves the test early. Otherwise the variable would
  // send later tests in this process to a peer that is gone.
  struct Unset {
    ~Unset() { ::unsetenv("http_proxy"); }
  } unset;

  auto r = rt.block_on(pinned.send({Method::Get, "http://seed.invalid:" + port + "/echo"}));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body)["url"], "/echo") << "sent to the server itself, not through the proxy";

  // A client talking to a proxy puts the full URL in the request line, so the peer, acting as the
  // proxy, echoes the absolute form instead of "/echo".
  ClientOptions plain;
  auto via_proxy = rt.block_on(make_client(plain).send({Method::Get, "http://seed.invalid:" + port + "/echo"}));
  ASSERT_TRUE(via_proxy) << via_proxy.error().text;
  EXPECT_EQ(Json::parse(via_proxy->body)["url"], "http://seed.invalid:" + port + "/echo")
      << "without the switch the environment's proxy is used (the check above means something)";

  // Another host text, even one that reaches a live server, is refused at the socket.
  o.pin = HostPin{"seed.invalid", static_cast<uint16_t>(peer.port()), {"127.0.0.2"}};
  // use_proxy_env is still false in o, so the proxy variable cannot carry this request past the
  // pin.
  Client elsewhere = make_client(o);
  auto other = rt.block_on(elsewhere.send({Method::Get, peer.url("/echo")}));
  ASSERT_FALSE(other);
  EXPECT_TRUE(is_connect_failure(other.error()));
  // The word "pinned" separates this refusal from an ordinary failed connection, which
  // is_connect_failure would also accept.
  EXPECT_NE(other.error().text.find("pinned"), std::string::npos) << other.error().text;
}

TEST(HttpClient, AbortingTheTaskWithdrawsTheTransfer) {
  HttpPeer peer;
  rt::Runtime rt(2, 2);
  Client client = make_client();
  auto h = rt.spawn(client.send({Method::Get, peer.url("/stall")}));
  // Waits until the transfer is really under way; an abort before that would not test its
  // withdrawal.
  ASSERT_TRUE(testsupport::eventually([&] { return client.transfers_in_flight() == 1; }));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, rt::kTaskAborted);
  // The count is polled because the transfer may be withdrawn slightly after the join returns.
  EXPECT_TRUE(testsupport::eventually([&] { return client.transfers_in_flight() == 0; }));
  // The client still works afterwards.
  auto after = rt.block_on(client.send({Method::Get, peer.url("/status/204")}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 204);
}

TEST(HttpClient, ManyTasksShareOneClient) {
  HttpPeer peer;
  rt::Runtime rt(4, 2);
  Client client = make_client();
  std::vector<rt::JoinHandle<Result<Response>>> hs;
  // Each body is its own index, so a reply delivered to the wrong task shows up as a mismatch
  // below.
  for (int i = 0; i < 24; ++i) hs.push_back(rt.spawn(client.send({Method::Post, peer.url("/echo"), {}, std::to_string(i)})));
  for (int i = 0; i < 24; ++i) {
    auto r = rt.block_on(hs[i].join());
    // Two layers can fail: r tells whether the task finished, *r whether the request succeeded.
    ASSERT_TRUE(r && *r) << i;
    EXPECT_EQ(Json::parse((*r)->body)["body"], std::to_string(i));
  }
}

}  // namespace
}  // namespace vorna::http
