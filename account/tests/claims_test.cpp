/*
 * Checks how id_token_claims turns the payload of a JWT-shaped text into account fields, and which
 * texts it refuses. A table pairs each token with the expected account, or with nullopt where the
 * whole token must be rejected.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/account/tokens.hpp"

namespace vorna::account {
namespace {

using test::fake_jwt;
using test::Json;

// Takes the segment as it is, without encoding it, so that a case can hold malformed base64url,
// which fake_jwt cannot produce.
std::string with_payload(std::string payload_segment) { return "h." + payload_segment + ".s"; }

TEST(TokenClaims, AccountFieldsFromThePayload) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<SignedInAccount> want;
  };
  // The name is the first of a non-empty username, the email and the subject; an email that is
  // present but empty still wins over the subject. Wrong types differ by claim: a numeric plan is
  // merely dropped, while a numeric email or a null sub rejects the token. Five base64url
  // characters are an impossible length, as 5 mod 4 is 1. The duplicate key case is raw text
  // because a Json object holds a key once; 21 is its length without the terminating zero.
  std::vector<Case> cases = {
      {"all claims", fake_jwt({{"sub", "s1"}, {"preferred_username", "ann"}, {"email", "a@x"}, {"picture", "p"}, {"plan", "pro"}}),
       SignedInAccount{"s1", "ann", "a@x", "p", "pro"}},
      {"only sub", fake_jwt({{"sub", "s1"}}), SignedInAccount{"s1", "s1", {}, {}, {}}},
      {"no sub", fake_jwt({{"email", "a@x"}}), SignedInAccount{"", "a@x", "a@x", {}, {}}},
      {"empty username falls to email", fake_jwt({{"sub", "s"}, {"preferred_username", ""}, {"email", "a@x"}}),
       SignedInAccount{"s", "a@x", "a@x", {}, {}}},
      {"an empty email still names", fake_jwt({{"sub", "s"}, {"email", ""}}), SignedInAccount{"s", "", "", {}, {}}},
      {"null email is absent", fake_jwt({{"sub", "s"}, {"email", nullptr}}), SignedInAccount{"s", "s", {}, {}, {}}},
      {"plan array", fake_jwt({{"sub", "s"}, {"plan", {"team", "pro"}}}), SignedInAccount{"s", "s", {}, {}, "team"}},
      {"plan array, first text", fake_jwt({{"sub", "s"}, {"plan", Json::array({1, "pro"})}}), SignedInAccount{"s", "s", {}, {}, "pro"}},
      {"plan number", fake_jwt({{"sub", "s"}, {"plan", 3}}), SignedInAccount{"s", "s", {}, {}, {}}},
      {"empty plan", fake_jwt({{"sub", "s"}, {"plan", ""}}), SignedInAccount{"s", "s", {}, {}, {}}},
      {"other claims ignored", fake_jwt({{"sub", "s"}, {"aud", {"a", "b"}}, {"exp", 1.5}}), SignedInAccount{"s", "s", {}, {}, {}}},
      {"no second dot", "h.eyJzdWIiOiJzIn0", SignedInAccount{"s", "s", {}, {}, {}}},
      {"sub null", fake_jwt({{"sub", nullptr}}), std::nullopt},
      {"email a number", fake_jwt({{"sub", "s"}, {"email", 1}}), std::nullopt},
      {"no dot", "opaque-token", std::nullopt},
      {"padded payload", with_payload("eyJzdWIiOiJzMSJ9Cg=="), std::nullopt},
      {"standard alphabet", with_payload("eyJzdWIiOiJz+/9"), std::nullopt},
      {"impossible length", with_payload("eyJzd"), std::nullopt},
      {"non-zero unused bits", with_payload("eyJzdWIiOiJzIn1"), std::nullopt},
      {"not JSON", with_payload("bm90IGpzb24"), std::nullopt},
      {"array payload", with_payload("WyJzIl0"), std::nullopt},
      {"duplicate sub", with_payload(base64url_nopad(std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(R"({"sub":"a","sub":"b"})"), 21))),
       std::nullopt},
  };
  // Printing the token with the name lets a failing row be reproduced alone.
  for (const auto& c : cases) EXPECT_EQ(id_token_claims(c.token), c.want) << c.name << ": " << c.token;
  // The well-formed last group above really is well-formed without the defect it names.
  EXPECT_TRUE(id_token_claims(with_payload("eyJzdWIiOiJzIn0")));
}

}  // namespace
}  // namespace vorna::account
