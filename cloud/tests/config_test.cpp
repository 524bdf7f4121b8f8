// The client's configuration: base address, HTTP mode, flags, budget and the transport label.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vorna/cloud/client.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::cloud {
namespace {

using testsupport::ScopedEnv;

// Checks how environment variables and the caller's URL become a cloud client with its base
// address, HTTP mode, QUIC flags and in-flight budget, and then the transport label that client
// reports. The tables pair an input with the expected value. ScopedEnv holds a variable for one
// pass of a loop, with nullopt for unset, so the value has to be read while it is alive. An
// address from the environment wins unless nothing is left once spaces and trailing slashes are
// cut; then the URL is used.
TEST(CloudBaseUrl, FromEnvironmentAndCallerUrl) {
  struct Case {
    std::optional<std::string> env;
    std::string url;
    std::string want;
  } cases[] = {
      {" https://n.example/api/ ", "wss://x/ws", "https://n.example/api"},
      {"///", "wss://sig.example/ws", "https://sig.example/storage"},
      {"  ", "wss://sig.example/ws", "https://sig.example/storage"},
      {std::nullopt, "wss://sig.example/ws", "https://sig.example/storage"},
      {std::nullopt, "ws://127.0.0.1:8080/ws/", "http://127.0.0.1:8080/storage"},
      {std::nullopt, "ws://127.0.0.1:8080/ws//", "http://127.0.0.1:8080/storage"},
      {std::nullopt, "WSS://sig.example/ws", "WSS://sig.example/storage"},
      {std::nullopt, "https://sig.example/", "https://sig.example/storage"},
      {std::nullopt, "https://sig.example/a/ws", "https://sig.example/a/storage"},
      {std::nullopt, "https://sig.example//ws", "https://sig.example//storage"},
      {std::nullopt, "https://sig.example/news", "https://sig.example/news/storage"},
      {std::nullopt, "", "/storage"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VORNA_CLOUD_URL", c.env);
    EXPECT_EQ(cloud_base_url(c.url), c.want) << "env " << c.env.value_or("(unset)") << " url " << c.url;
  }
}

TEST(CloudHttpModeText, Table) {
  struct Case {
    // Case and outer spaces don't count, an empty text means Http1, and an unknown one gives
    // nullopt. A space inside, as in h2 adaptive, makes it unknown.
    const char* text;
    std::optional<CloudHttpMode> want;
  } cases[] = {
      {"auto", CloudHttpMode::Auto},          {" H2 ", CloudHttpMode::H2Adaptive},
      {"http2", CloudHttpMode::H2Adaptive},   {"h2-adaptive", CloudHttpMode::H2Adaptive},
      {"H2_Adaptive", CloudHttpMode::H2Adaptive}, {"http2-adaptive", CloudHttpMode::H2Adaptive},
      {"", CloudHttpMode::Http1},             {"HTTP/1.1", CloudHttpMode::Http1},
      {"h1", CloudHttpMode::Http1},           {"http1.1", CloudHttpMode::Http1},
      {"default", CloudHttpMode::Http1},      {"http3", std::nullopt},
      {"h2 adaptive", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cloud_http_mode(c.text), c.want) << c.text;

  struct EnvCase {
    std::optional<std::string> value;
    // An unknown name is no error here: http3 parses to nullopt, and the client falls back to
    // Http1.
    CloudHttpMode want;
  } env_cases[] = {{" H2 ", CloudHttpMode::H2Adaptive},
                   {"HTTP/1.1", CloudHttpMode::Http1},
                   {"http3", CloudHttpMode::Http1},
                   {"auto", CloudHttpMode::Auto},
                   {std::nullopt, CloudHttpMode::Http1}};
  for (const auto& c : env_cases) {
    ScopedEnv env("VORNA_CLOUD_HTTP", c.value);
    EXPECT_EQ(cloud_client_new("wss://x/ws").http_mode, c.want) << c.value.value_or("(unset)");
  }
}

TEST(CloudEnvFlag, Table) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{" YES ", true}, {"True", true}, {"1", true}, {"on", true}, {"2", false},
               {"enabled", false}, {"", false}, {std::nullopt, false}, {"0", false}};
  for (const auto& c : cases) {
    ScopedEnv env("VORNA_CLOUD_QUIC", c.value);
    ScopedEnv forced("VORNA_CLOUD_QUIC_FORCE", c.value);
    EXPECT_EQ(env_flag("VORNA_CLOUD_QUIC"), c.want) << c.value.value_or("(unset)");
    auto client = cloud_client_new("wss://x/ws");
    EXPECT_EQ(client.quic_enabled, c.want);
    EXPECT_EQ(client.quic_forced, c.want);
  }
}

TEST(CloudClientNew, DefaultsAndBudget) {
  struct Case {
    std::optional<std::string> budget;
    // The variable counts megabytes of 1048576 bytes: 32 gives 33554432. Zero is kept as a budget
    // of 0, while a negative or unreadable value gives the default of 64 * 1048576 = 67108864.
    uint64_t want;
  } cases[] = {{std::nullopt, 67108864}, {"lots", 67108864}, {"32", 33554432}, {"0", 0}, {" +1 ", 1048576}, {"-1", 67108864}};
  for (const auto& c : cases) {
    ScopedEnv env("VORNA_INFLIGHT_BUDGET_MB", c.budget);
    auto client = cloud_client_new("wss://x/ws");
    EXPECT_EQ(client.inflight_budget, c.want) << c.budget.value_or("(unset)");
    EXPECT_EQ(client.parallelism, 4u);
    EXPECT_FALSE(client.single_request);
    EXPECT_TRUE(client.http);
  }
}

TEST(CloudTransportLabel, TextAndModeChange) {
  struct Case {
    std::string base;
    CloudHttpMode mode;
    HttpVersion v;
    // Auto adds no mode in brackets; the other two modes do.
    std::string want;
  } cases[] = {
      {"https://n/storage", CloudHttpMode::H2Adaptive, HttpVersion::V2, "HTTPS \u00b7 HTTP/2 [h2-adaptive]"},
      {"https://n/storage", CloudHttpMode::Auto, HttpVersion::V1_1, "HTTPS \u00b7 HTTP/1.1"},
      {"HTTPS://n/storage", CloudHttpMode::Http1, HttpVersion::V1_1, "HTTP \u00b7 HTTP/1.1 [http1]"},
      {"http://n/storage", CloudHttpMode::Auto, HttpVersion::V1_0, "HTTP \u00b7 HTTP/1.0"},
      {"https://n/storage", CloudHttpMode::Auto, HttpVersion::V3, "HTTPS \u00b7 HTTP/3 (QUIC)"},
      {"https://n/storage", CloudHttpMode::Auto, HttpVersion::V0_9, "HTTPS \u00b7 HTTP/0.9"},
  };
  for (const auto& c : cases) {
    auto client = cloud_client_new("wss://x/ws");
    client.base_url = c.base;
    // The fields are set directly, so the label depends on the row alone; set_http_mode would also
    // swap the HTTP client.
    client.http_mode = c.mode;
    response_protocol_label(client, c.v);
    EXPECT_EQ(last_transport_label(client), c.want);
  }

  // Copies share the label and the HTTP client; a real mode change empties the label.
  auto client = cloud_client_new("wss://x/ws");
  auto copy = client;
  response_protocol_label(copy, HttpVersion::V2);
  EXPECT_EQ(last_transport_label(client), "HTTPS \u00b7 HTTP/2 [http1]");
  auto http_before = client.http;
  // The client is already in Http1, so this call must keep both the label and the HTTP client.
  set_http_mode(client, CloudHttpMode::Http1);
  EXPECT_TRUE(last_transport_label(client).has_value());
  EXPECT_EQ(client.http, http_before);
  set_http_mode(client, CloudHttpMode::Auto);
  EXPECT_FALSE(last_transport_label(client).has_value());
  EXPECT_NE(client.http, http_before);
  // The change reaches the client it was called on; the copy keeps its mode and its HTTP client.
  EXPECT_EQ(copy.http, http_before);
  EXPECT_EQ(copy.http_mode, CloudHttpMode::Http1);
}

}  // namespace
}  // namespace vorna::cloud
