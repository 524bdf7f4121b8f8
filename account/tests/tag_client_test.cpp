/*
 * Exercises the HTTP client of the tag service, from choosing its base address to decoding its
 * replies, partly on pure functions fed from tables and partly against a ServiceServer. In the
 * server tests a request built by tag_get goes through tag_fetch or tag_json, and run drives that
 * task on the runtime until it yields a value or a TagError. Faults set on the server belong to
 * the server, not to a client, so each is set just before the request it is meant to answer. The
 * base address also depends on an environment variable, which ScopedEnv holds for one scope.
 */
#include "vorna/account/tag_client.hpp"

#include <gtest/gtest.h>

#include "tag_fixture.hpp"
#include "vorna/account/tag_records.hpp"
#include "vorna/testsupport/command.hpp"

namespace vorna::account {
namespace {

using namespace test;
using K = TagError::Kind;

TEST(TagBaseUrl, FromTheEnvironmentOrTheSignalingUrl) {
  struct Case {
    std::optional<std::string> env;
    std::string signal;
    std::string want;
  };
  std::vector<Case> cases = {
      {"  http://127.0.0.1:9000//  ", "ws://127.0.0.1:1/ws", "http://127.0.0.1:9000"},
      {"https://tags.example/api", "wss://x/ws", "https://tags.example/api"},
      {"///", "ws://127.0.0.1:8080/ws/", "http://127.0.0.1:8080/tag"},
      {" \t ", "ws://127.0.0.1:8080", "http://127.0.0.1:8080/tag"},
      {std::nullopt, "ws://127.0.0.1:8080/ws/", "http://127.0.0.1:8080/tag"},
      {std::nullopt, "ws://127.0.0.1/ws/ws", "http://127.0.0.1/ws/tag"},
      {std::nullopt, "ws://127.0.0.1/wsx", "http://127.0.0.1/wsx/tag"},
      {std::nullopt, "https://127.0.0.1/ws", "https://127.0.0.1/tag"},
      {std::nullopt, "wss://signal.vorna.app/ws", "https://signal.vorna.app/tag"},
      {std::nullopt, "  wss://h:8443/ws  ", "https://h:8443/tag"},
      {std::nullopt, "", "/tag"},
      {"\xFF\xFE", "ws://127.0.0.1:5/ws", "http://127.0.0.1:5/tag"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop and has to exist before tag_base_url runs, since the variable
    // takes precedence over the argument.
    ScopedEnv e(kTagUrlVar, c.env);
    EXPECT_EQ(tag_base_url(c.signal), c.want) << c.signal << " / " << c.env.value_or("(unset)");
  }
}

TEST(TagText, ComponentEncodingAndErrorTexts) {
  struct Enc {
    std::string in, out;
  };
  // Letters, digits, "-", "_" and "~" pass through, and other characters are written as one %XX
  // per byte, so the two-byte é becomes %C3%A9. The dot is encoded too, although URLs allow it: a
  // bare ".." would count as a step up the path, and "x/../contacts/bob" must stay a single
  // segment instead of reaching another route.
  std::vector<Enc> enc = {
      {"a /\xC3\xA9~", "a%20%2F%C3%A9~"}, {"AZaz09-_~", "AZaz09-_~"}, {".", "%2E"},
      {"..", "%2E%2E"},                   {"x/../contacts/bob", "x%2F%2E%2E%2Fcontacts%2Fbob"},
      {"@ann bob", "%40ann%20bob"},       {"a+b&c=d?#", "a%2Bb%26c%3Dd%3F%23"}, {"", ""},
  };
  for (const auto& e : enc) EXPECT_EQ(encode_tag_component(e.in), e.out) << e.in;

  struct Text {
    TagError e;
    std::string text;
  };
  // Kinds with a fixed sentence ignore the stored text, whereas Conflict, BadRequest and Other
  // show it unchanged. Taken adds its suggestions in brackets only when there are some.
  std::vector<Text> texts = {
      {TagError::of(K::NotSignedIn), "not signed in"},
      {TagError::of(K::NotFound), "not found"},
      {{K::Taken, "", {"ann1", "ann_2"}}, "that tag is taken (try: ann1, ann_2)"},
      {{K::Taken, "", {}}, "that tag is taken"},
      {TagError::of(K::RateLimited), "rate limited — try again shortly"},
      {TagError::of(K::Unsupported), "this server does not support vornatag"},
      {{K::Conflict, "already friends", {}}, "already friends"},
      {{K::BadRequest, "bad tag", {}}, "bad tag"},
      {TagError::other("network: refused"), "network: refused"},
  };
  for (const auto& t : texts) EXPECT_EQ(tag_error_text(t.e), t.text);
}

// GoogleTest builds a new fixture object for each test, so faults and recorded requests do not
// carry over from one test to the next. A TaskRig keeps a reference to the server, so it must not
// outlive the fixture; as a local of the test body it is destroyed first.
class TagService : public ::testing::Test {
 protected:
  // Each token is given as token=user. A token that is not listed here, such as "tok-gone" below,
  // is answered as not signed in.
  ServiceServer server{{"--token", "tok-ann=ann", "--token", "tok-bob=bob"}};
  rt::Runtime rt{2, 2};
};

TEST_F(TagService, StatusesAndBodiesBecomeErrors) {
  TaskRig rig(server, fixed_token("tok-ann"));
  struct Case {
    int status;
    std::string body;
    std::string type;
    TagError want;
  };
  // For 409 the presence of "suggestions" decides, not the error text: an empty list still gives
  // Taken, and a body without the key gives Conflict. Entries that are not strings are skipped, so
  // ["ann1",2,"ann_2"] leaves two. An "error" that is missing, not a string or inside a non-JSON
  // body reads as "request failed". Statuses without a kind of their own become Other with the
  // number in front, as in "500: boom".
  std::vector<Case> cases = {
      {400, R"({"error":"a tag is 3 to 32 characters"})", "application/json", {K::BadRequest, "a tag is 3 to 32 characters", {}}},
      {400, R"({"error":5})", "application/json", {K::BadRequest, "request failed", {}}},
      {401, R"({"error":"token expired"})", "application/json", TagError::of(K::NotSignedIn)},
      {404, "", "", TagError::of(K::NotFound)},
      {409, R"({"error":"taken","suggestions":["ann1",2,"ann_2"]})", "application/json", {K::Taken, "", {"ann1", "ann_2"}}},
      {409, R"({"suggestions":[]})", "application/json", {K::Taken, "", {}}},
      {409, R"({"error":"already there"})", "application/json", {K::Conflict, "already there", {}}},
      {409, "<html>conflict</html>", "text/html", {K::Conflict, "request failed", {}}},
      {429, R"({"error":"slow down"})", "application/json", TagError::of(K::RateLimited)},
      {503, "", "", TagError::of(K::Unsupported)},
      {500, R"({"error":"boom"})", "application/json", TagError::other("500: boom")},
      {502, "<html><h1>502 Bad Gateway</h1></html>", "text/html", TagError::other("502: request failed")},
      {418, R"({"error":"short and stout"})", "application/json", TagError::other("418: short and stout")},
  };
  for (const auto& c : cases) {
    // Limited to one use, so that a row's fault answers that row's request and is gone before the
    // next row sets its own.
    server.tag_fault({{"method", "GET"}, {"path", "/me"}, {"status", c.status}, {"body", c.body}, {"contentType", c.type}, {"times", 1}});
    auto r = run(rt, tag_fetch(rig.client(), tag_get(rig.client(), "/me")));
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body;
  }
  // tag_fetch looks at the status alone here: an empty body is no error for a 2xx reply.
  for (int ok : {200, 201, 204}) {
    server.tag_fault({{"method", "GET"}, {"path", "/me"}, {"status", ok}, {"body", ""}, {"times", 1}});
    EXPECT_TRUE(run(rt, tag_fetch(rig.client(), tag_get(rig.client(), "/me")))) << ok;
  }
  // The same kind of reply through tag_json must fail, because an empty body is not a JSON
  // profile. Calling rfind with position 0 tests for a prefix: it can match only at the start.
  server.tag_fault({{"method", "GET"}, {"path", "/me"}, {"status", 204}, {"times", 1}});
  auto empty = run(rt, tag_json(rig.client(), tag_get(rig.client(), "/me"), &decode_tag_profile));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text.rfind("bad response: ", 0), 0u) << empty.error().text;
}

TEST_F(TagService, WithoutATokenNothingIsSentAndUntrustedBasesAreRefused) {
  // Taken before the client exists, so that requests(since) lists only what this test causes.
  const uint64_t since = server.last_seq();
  TaskRig signed_out(server, no_token());
  auto r = run(rt, tag_fetch(signed_out.client(), tag_get(signed_out.client(), "/me")));
  ASSERT_FALSE(r);
  // The token source fails with a longer text of its own, which must not show through: the caller
  // gets the plain NotSignedIn error.
  EXPECT_EQ(r.error(), TagError::of(K::NotSignedIn));
  EXPECT_TRUE(signed_out.requests(since).empty());

  // An invalid token reaches the service and reads as not signed in, whatever it wrote.
  TaskRig stale(server, fixed_token("tok-gone"));
  EXPECT_EQ(run(rt, tag_fetch(stale.client(), tag_get(stale.client(), "/me"))).error(), TagError::of(K::NotSignedIn));

  // Plain http to another host is refused before the token is asked for, and says why.
  for (const char* base : {"http://192.0.2.1:9/tag", "http://tags.example/tag"}) {
    // The server's ws_url is passed to tag_client_new either way, so this variable is what points
    // the client at the other host. It must be set before the client is made.
    ScopedEnv e(kTagUrlVar, base);
    // Counts calls of the token source. The error text alone could not tell a refusal made before
    // the token was fetched from one made after.
    int asked = 0;
    TagClientOptions o;
    o.token = [&asked]() -> rt::Task<Result<std::string>> {
      ++asked;
      co_return std::string("tok-ann");
    };
    TagClient c = tag_client_new(server.ws_url(), o);
    auto refused = run(rt, tag_fetch(c, tag_get(c, "/me")));
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().kind, K::Other);
    EXPECT_EQ(refused.error().text, "refused to send the access token to " + std::string(base) +
                                        "/me: plain http carries it only to this computer (a loopback address); use https");
    EXPECT_EQ(asked, 0) << base;
  }
  // No HTTP client can be made: the client is made all the same, and each request fails with
  // the reason instead of being sent.
  {
    int tries = 0;
    TagClientOptions broken;
    broken.token = fixed_token("tok-ann");
    broken.make_http = [&tries](const http::ClientOptions&) -> Result<http::Client> {
      ++tries;
      return fail("cannot set up libcurl");
    };
    TagClient c = tag_client_new(server.ws_url(), broken);
    // Checked before any request is made, which shows that both attempts belong to tag_client_new
    // and are not put off until the first fetch.
    EXPECT_EQ(tries, 2) << "once with the options, once with the defaults";
    auto r = run(rt, tag_fetch(c, tag_get(c, "/me")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cannot set up the HTTP client: cannot set up libcurl");
  }
  // An empty signaling URL gives the base "/tag": a network error.
  TagClientOptions o;
  o.token = fixed_token("tok-ann");
  TagClient nowhere = tag_client_new("", o);
  EXPECT_EQ(nowhere.base_url(), "/tag");
  auto n = run(rt, tag_fetch(nowhere, tag_get(nowhere, "/me")));
  ASSERT_FALSE(n);
  // With neither scheme nor host in the URL the request has to end as a network failure, not as
  // the token refusal checked above.
  EXPECT_EQ(n.error().text.rfind("network: ", 0), 0u);
}

// The @tag service over https under a name that is not loopback: the token goes there as to
// any https host (the name is pinned to 127.0.0.1, where the service listens with a
// certificate for it).
TEST(TagTls, HttpsCarriesTheTokenToAnyHost) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // The certificate is self-signed, so it can serve as its own CA file below. The subjectAltName
  // entry is what the host name is matched against, and -nodes leaves the key without a
  // passphrase, so the server can load it unattended.
  testsupport::checked_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=tags.example -addext subjectAltName=DNS:tags.example -keyout " +
                              key.string() + " -out " + cert.string() + " 2>&1");
  // Has to start before the client is set up, because the pin and the base address both need its
  // port.
  ServiceServer tls({"--tls-cert", cert.string(), "--tls-key", key.string(), "--token", "tok-ann=ann"});
  rt::Runtime rt{2, 2};
  http::ClientOptions o;
  o.ca_file = cert.string();
  // A proxy taken from the environment would connect to the name itself and bypass the pin.
  o.use_proxy_env = false;
  o.pin = http::HostPin{"tags.example", tls.port(), {"127.0.0.1"}};
  auto hc = http::Client::create(o);
  ASSERT_TRUE(hc) << hc.error().text;
  // Constructed directly, not through tag_client_new, so the environment variable plays no part
  // and the pinned HTTP client is used.
  TagClient c("https://tags.example:" + std::to_string(tls.port()) + "/tag", *hc, fixed_token("tok-ann"));
  auto r = run(rt, tag_json(c, tag_get(c, "/me"), &decode_tag_profile));
  ASSERT_TRUE(r) << tag_error_text(r.error());

  // The same name over plain http is refused before anything is sent.
  auto refused = run(rt, tag_fetch(c, http::Request(http::Method::Get, "http://tags.example:" + std::to_string(tls.port()) + "/tag/me")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("refused to send the access token to http://tags.example:"))
      << refused.error().text;
}

TEST_F(TagService, AStalledServiceEndsInTheRequestTimeLimit) {
  // A short limit in place of the default kTagRequestTimeout, so that the test waits 400 ms and no
  // longer.
  TaskRig rig(server, fixed_token("tok-ann"), 400ms);
  // Set without a count, so it stays in force until the reset below.
  server.tag_fault({{"method", "GET"}, {"path", "/profile-key"}, {"stall", true}});
  auto r = run(rt, tag_fetch_profile_key(rig.client()));
  ASSERT_FALSE(r) << "the profile key fetch must not stay waiting";
  EXPECT_EQ(r.error().kind, K::Other);
  EXPECT_EQ(r.error().text.rfind("network: ", 0), 0u) << r.error().text;
  // Clears the stall. The second fetch then uses the same client, which must still work after a
  // timeout.
  server.control("tag/reset", Json::object());
  auto key = run(rt, tag_fetch_profile_key(rig.client()));
  ASSERT_TRUE(key) << tag_error_text(key.error());
  // This is a property of the service's reply, not a decoder rule: decode_profile_key accepts the
  // two-character key "ab" in the table below.
  EXPECT_EQ(key->key.size(), 64u);
  EXPECT_EQ(key->gen, 1u);
}

TEST(TagRecords, RequiredAndOptionalKeys) {
  using Check = std::function<bool(std::string_view)>;
  // Turns a decoder of any record type into a yes/no check, so that one table can hold them all.
  // The decoder is captured by value because the inner lambda outlives this call.
  auto ok = [](auto decode) { return [decode](std::string_view s) { return decode(s).has_value(); }; };
  struct Case {
    const char* name;
    Check decode;
    std::string body;
    bool ok;
  };
  // A missing optional key is fine, but null is accepted only for a profile's tag and a contact's
  // pubkey. Unknown keys are ignored, while a repeated key or text after the value fails the whole
  // decode, as does one bad element in a list. The number rows sit at the type limits: gen
  // 4294967295 is the largest 32-bit unsigned value and passes, one more fails, and seq
  // 9223372036854775808 is one past the signed 64-bit maximum.
  std::vector<Case> cases = {
      {"profile minimal", ok(decode_tag_profile), R"({"claimed":false})", true},
      {"profile tag null", ok(decode_tag_profile), R"({"tag":null,"claimed":true,"enabled":true})", true},
      {"profile no claimed", ok(decode_tag_profile), R"({"tag":"ann"})", false},
      {"profile enabled null", ok(decode_tag_profile), R"({"claimed":true,"enabled":null})", false},
      {"profile key twice", ok(decode_tag_profile), R"({"claimed":true,"claimed":false})", false},
      {"profile trailing", ok(decode_tag_profile), R"({"claimed":true} {})", false},
      {"check minimal", ok(decode_availability), R"({"available":true})", true},
      {"check no available", ok(decode_availability), R"({"suggestions":["a"]})", false},
      {"check suggestion a number", ok(decode_availability), R"({"available":false,"suggestions":[1]})", false},
      {"suggest empty", ok(decode_tag_suggestions), R"({})", true},
      {"settings", ok(decode_tag_settings), R"({"enabled":false})", true},
      {"settings missing", ok(decode_tag_settings), R"({})", false},
      {"resolve no pubkey", ok(decode_resolved_tag), R"({"tag":"ann"})", true},
      {"resolve no tag", ok(decode_resolved_tag), R"({"pubkey":"k"})", false},
      {"profile key", ok(decode_profile_key), R"({"key":"ab","gen":4294967295})", true},
      {"profile key gen too big", ok(decode_profile_key), R"({"key":"ab","gen":4294967296})", false},
      {"profile key no gen", ok(decode_profile_key), R"({"key":"ab"})", false},
      {"page empty object", ok(decode_message_page), R"({})", true},
      {"page null", ok(decode_message_page), R"({"messages":null})", false},
      {"page second lacks body", ok(decode_message_page), R"({"messages":[{"id":"1","body":"a"},{"id":"2"}]})", false},
      {"message minimal", ok(decode_chat_message), R"({"id":"1","body":"a","extra":{"x":1}})", true},
      {"message dir null", ok(decode_chat_message), R"({"id":"1","body":"a","dir":null})", false},
      {"message seq fraction", ok(decode_chat_message), R"({"id":"1","body":"a","seq":1.5})", false},
      {"message seq too big", ok(decode_chat_message), R"({"id":"1","body":"a","seq":9223372036854775808})", false},
      {"message negative ts", ok(decode_chat_message), R"({"id":"1","body":"a","ts":-5})", true},
      {"sent id only", ok(decode_sent_message), R"({"id":"m1"})", true},
      {"sent no id", ok(decode_sent_message), R"({"ts":5})", false},
      {"created id only", ok(decode_created), R"({"offerId":"o1"})", true},
      {"created no id", ok(decode_created), R"({"expiresAt":5})", false},
      {"accept room only", ok(decode_accept_result), R"({"room":"t#1"})", true},
      {"accept no room", ok(decode_accept_result), R"({"senderOnline":true})", false},
      {"contacts empty", ok(decode_contact_list), R"([])", true},
      {"contacts object", ok(decode_contact_list), R"({})", false},
      {"contact no tag", ok(decode_contact_list), R"([{"state":"trusted"}])", false},
      {"contact online text", ok(decode_contact_list), R"([{"tag":"a","online":"yes"}])", false},
      {"contact since fraction", ok(decode_contact_list), R"([{"tag":"a","since":1.5}])", false},
      {"contact state null", ok(decode_contact_list), R"([{"tag":"a","state":null}])", false},
      {"contact pubkey null", ok(decode_contact_list), R"([{"tag":"a","pubkey":null}])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.ok) << c.name << ": " << c.body;

  // The table shows only that a body is accepted. These comparisons fix what absent keys turn
  // into: no tag, false for flags and 0 for numbers.
  EXPECT_EQ(decode_tag_profile(R"({"claimed":false})").value(), (TagProfile{std::nullopt, false, false, false}));
  EXPECT_EQ(decode_chat_message(R"({"id":"1","body":"b"})").value(), (ChatMessage{"1", "b", 0, 0, false}));
  // Only the exact lower-case "out" marks a message as outgoing. Other strings still decode and
  // count as incoming.
  for (auto [dir, out] : {std::pair{"out", true}, {"OUT", false}, {"in", false}, {"", false}})
    EXPECT_EQ(decode_chat_message(std::string(R"({"id":"1","body":"b","dir":")") + dir + "\"}")->outgoing, out) << dir;
  EXPECT_EQ(decode_accept_result(R"({"room":"t#1"})").value(), (AcceptResult{false, "t#1"}));
  EXPECT_EQ(decode_created(R"({"offerId":"o1"})").value(), (Created{"o1", 0}));

  // An unknown or absent state does not fail the decode; contacts_of drops the entry afterwards.
  // Of the eight entries, c (wrong case), e (no state) and h ("friend") go, and the other five
  // keep their order. Both spellings, "pending_out" and "pendingOut", give the same state.
  auto wire = decode_contact_list(
                  R"([{"tag":"a","state":"trusted"},{"tag":"b","state":"pending_out"},{"tag":"c","state":"Trusted"},)"
                  R"({"tag":"d","state":"pendingOut"},{"tag":"e"},{"tag":"f","state":"pending_in","since":7,"online":true},)"
                  R"({"tag":"g","state":"pendingIn","pubkey":"K"},{"tag":"h","state":"friend"}])")
                  .value();
  std::vector<Contact> want = {{"a", ContactState::Trusted, 0, {}, false},
                               {"b", ContactState::PendingOut, 0, {}, false},
                               {"d", ContactState::PendingOut, 0, {}, false},
                               {"f", ContactState::PendingIn, 7, {}, true},
                               {"g", ContactState::PendingIn, 0, "K", false}};
  EXPECT_EQ(contacts_of(wire), want);
}

}  // namespace
}  // namespace vorna::account
