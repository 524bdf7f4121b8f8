/*
 * Gives core tests a fixture with a temporary folder, plus thin wrappers over the shared test
 * helpers. GoogleTest builds a new fixture object for each test, so tests do not share files.
 */
#pragma once
// Test helpers: a scratch folder, pseudo-random bytes, and b3sum as the independent oracle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::core::testutil {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using testsupport::checked_output;

inline Bytes pattern(size_t n, uint64_t seed) { return testsupport::pattern_bytes(n, seed); }
inline std::string run(const std::string& cmd) { return checked_output(cmd); }

class ScratchDir : public ::testing::Test {
 protected:
  fs::path write(const fs::path& name, const Bytes& b) { return testsupport::write_bytes(dir_ / name, b); }
  static std::string b3sum(const fs::path& p, const std::string& opts = "") { return testsupport::b3sum(p, opts); }

  testsupport::TempDir tmp_{"vorna-core"};
  // Must stay declared after tmp_: members are initialized in declaration order, and this one
  // reads the path from tmp_.
  fs::path dir_ = tmp_.path();
};

}  // namespace vorna::core::testutil
