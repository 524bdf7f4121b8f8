#pragma once
// Payload values read from text the way the inbound loops get them: through parse_envelope.
#include <gtest/gtest.h>

#include <string>

#include <vorna/signal/message.hpp>

namespace vorna::signal::testing_util {

inline Value payload_of(const std::string& json) {
  auto e = parse_envelope(R"({"type":"bye","code":"","payload":)" + json + "}");
  EXPECT_TRUE(e) << json << ": " << (e ? std::string() : e.error().text);
  if (!e || !e->payload) return Value();
  return *e->payload;
}

}  // namespace vorna::signal::testing_util
