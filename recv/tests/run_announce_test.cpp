/*
 * Feeds raw payloads to read_run_announcement and compares the whole result, the exact ProtoError
 * of a refused record or the exact ActiveRun of an accepted one. The payloads are joined as text
 * from small builders, so a case can break the JSON in one chosen place. A last round trip takes
 * its payload from core::lane_files_to_json, which ties the reader to the writer the sender uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/recv/run_announce.hpp"

namespace vorna::recv {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Gives even numbers from 0, such as [0,2,4] for n = 3. They rise strictly, so a long list can be
// refused for its length alone.
std::string files_list(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i * 2);
  return s + "]";
}

std::string nonce_of(std::string_view v) { return "\"fileNonce\":\"" + std::string(v) + "\""; }

// Leaves the object open after a comma, so a case has to add a member and the closing brace.
const std::string kHead = "{\"version\":2,\"transferId\":\"t\",";

// Right-aligns the bytes, as a hex number sits in the tag: {0x01, 0x02} lands in bytes 14 and 15.
// The tail may hold 16 bytes at most, or the start index would wrap.
core::FileNonce tag_ending(std::initializer_list<uint8_t> tail) {
  core::FileNonce t{};
  size_t i = 16 - tail.size();
  for (auto b : tail) t[i++] = b;
  return t;
}

// The version 3 case also has an empty nonce and an empty list, yet wants the version error, so
// the version is judged before both. Several cases lie just past a limit: 4294967296 is 2^32, a 1
// with 32 hex zeros is 2^128 and needs a 17th byte, and 4097 files is one too many.
TEST(RunAnnouncement, RefusalsInCheckOrder) {
  const core::ProtoError malformed{"bad_frame", "malformed run announcement"};
  const core::ProtoError version{"version_mismatch", "version mismatch"};
  const core::ProtoError no_tag{"bad_frame", "run announcement carries no stream tag"};
  const core::ProtoError invalid{"bad_frame", "invalid run announcement"};
  struct Case {
    std::string payload;
    core::ProtoError want;
  } cases[] = {
      {"", malformed},
      {"{", malformed},
      {kHead + nonce_of("ff") + ",\"files\":[3]} x", malformed},
      {kHead + nonce_of("ff") + ",\"files\":[3],\"files\":[4]}", malformed},
      {kHead + nonce_of("ff") + ",\"files\":[4294967296]}", malformed},
      {kHead + nonce_of("ff") + ",\"files\":[-1]}", malformed},
      {kHead + nonce_of("ff") + ",\"files\":[1.0]}", malformed},
      {kHead + "\"files\":[3]}", malformed},                                   // fileNonce missing
      {"{\"version\":2," + nonce_of("ff") + ",\"files\":[3]}", malformed},      // transferId missing
      {kHead + nonce_of("ff") + ",\"files\":[3],\"packed\":1}", malformed},
      {kHead + nonce_of("ff") + ",\"files\":[3],\"codec\":7}", malformed},
      {kHead + nonce_of("ff") + ",\"Files\":[3]}", malformed},                 // keys are case-sensitive
      {"[2,\"t\",\"ff\",\"\"]", malformed},                                    // files left off
      {"[2,\"t\",\"ff\",\"\",[3],false,1]", malformed},
      {"{\"version\":1,\"transferId\":\"t\"," + nonce_of("ff") + ",\"files\":[3]}", version},
      {"{\"version\":3,\"transferId\":\"t\"," + nonce_of("") + ",\"files\":[]}", version},
      {kHead + nonce_of("") + ",\"files\":[3]}", no_tag},
      {kHead + nonce_of("+") + ",\"files\":[3]}", no_tag},
      {kHead + nonce_of("-") + ",\"files\":[3]}", no_tag},
      {kHead + nonce_of("0x1f") + ",\"files\":[3]}", no_tag},
      {kHead + nonce_of("1" + std::string(32, '0')) + ",\"files\":[3]}", no_tag},
      {kHead + nonce_of("ff") + ",\"files\":[]}", invalid},
      {kHead + nonce_of("ff") + ",\"files\":" + files_list(4097) + "}", invalid},
      {kHead + nonce_of("ff") + ",\"files\":[5,5]}", invalid},
      {kHead + nonce_of("ff") + ",\"files\":[7,3]}", invalid},
      {"[2,\"t\",\"ff\",\"\",[]]", invalid},
  };
  for (const auto& c : cases) {
    auto r = read_run_announcement(bytes(c.payload));
    // Cut to 120 characters because the payload with 4097 files would flood the failure message.
    ASSERT_FALSE(r.has_value()) << c.payload.substr(0, 120);
    EXPECT_EQ(r.error(), c.want) << c.payload.substr(0, 120);
  }
}

// The nonce is limited by value, not by digit count: eight zeros before 32 f digits still fit. An
// unknown codec such as gzip means no codec rather than a refusal, and a null packed reads as
// false.
TEST(RunAnnouncement, AcceptedForms) {
  struct Case {
    std::string payload;
    ActiveRun want;
  } cases[] = {
      {kHead + nonce_of("ff") + ",\"files\":[3]}", {{3}, tag_ending({0xff}), false, core::kCodecNone}},
      {" \n" + kHead + nonce_of("+0102") + ",\"files\":[0,1,4294967295],\"packed\":true,\"extra\":{\"a\":[1]}}\t",
       {{0, 1, 4294967295u}, tag_ending({0x01, 0x02}), true, core::kCodecNone}},
      {kHead + nonce_of("ff") + ",\"codec\":\"  ZSTD \",\"files\":[9],\"packed\":null}",
       {{9}, tag_ending({0xff}), false, core::kCodecZstd}},
      {kHead + nonce_of("ff") + ",\"codec\":\"Lz4\",\"files\":[9]}", {{9}, tag_ending({0xff}), false, core::kCodecLz4}},
      {kHead + nonce_of("ff") + ",\"codec\":\"gzip\",\"files\":[9]}", {{9}, tag_ending({0xff}), false, core::kCodecNone}},
      {kHead + nonce_of(std::string(8, '0') + std::string(32, 'f')) + ",\"files\":[1]}",
       {{1}, core::FileNonce{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff},
        false, core::kCodecNone}},
      {"[2,\"t\",\"ab\",\"lz4\",[4,6]]", {{4, 6}, tag_ending({0xab}), false, core::kCodecLz4}},
      {"[2,\"t\",\"ab\",\"\",[4,6],true]", {{4, 6}, tag_ending({0xab}), true, core::kCodecNone}},
  };
  for (const auto& c : cases) {
    auto r = read_run_announcement(bytes(c.payload));
    ASSERT_TRUE(r.has_value()) << c.payload << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.payload;
  }
  // The longest list that is taken; its last index is (4096 - 1) * 2 = 8190.
  auto most = read_run_announcement(bytes(kHead + nonce_of("ff") + ",\"files\":" + files_list(4096) + "}"));
  ASSERT_TRUE(most.has_value());
  ASSERT_EQ(most->files.size(), 4096u);
  EXPECT_EQ(most->files.back(), 8190u);
}

// What the sender's run planner writes is read back as the same run.
TEST(RunAnnouncement, ReadsTheSendersRecord) {
  core::LaneFiles l;
  l.transfer_id = "abc";
  l.file_nonce = core::new_file_nonce();
  l.codec = "zstd";
  l.files = {2, 5, 11};
  l.packed = true;
  auto r = read_run_announcement(bytes(core::lane_files_to_json(l)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->files, (std::deque<uint64_t>{2, 5, 11}));
  // Parsed from the same text, so the check holds whatever nonce was made.
  EXPECT_EQ(r->tag, *core::parse_file_nonce(l.file_nonce));
  EXPECT_TRUE(r->packed);
  EXPECT_EQ(r->codec, core::kCodecZstd);
}

}  // namespace
}  // namespace vorna::recv
