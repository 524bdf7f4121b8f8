/*
 * Checks the helpers that turn a receiver's replies and a file's manifest into texts, keys and
 * chunk lists. Each test feeds literal input to a helper and compares the result, mostly word for
 * word. The tests share no state.
 */
#include "vorna/send/replies.hpp"

#include <gtest/gtest.h>

#include "vorna/transfer/peertext.hpp"

namespace vorna::send {
namespace {

TEST(Replies, ReceiverSkip) {
  auto ok = describe_receiver_skip("{\"index\":4}", 4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->code, "");
  EXPECT_EQ(ok->message, "");
  auto full = describe_receiver_skip("{\"index\":4,\"code\":\"not_ready\",\"message\":\"later\"}", 4);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->code, "not_ready");
  // The index must be that of the file being sent; code and message may be left out and then come
  // back empty.
  auto other = describe_receiver_skip("{\"index\":4}", 5);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text, "the receiver passed over a file that was not being sent (bad frame)");
  auto broken = describe_receiver_skip("{\"index\":", 4);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text.rfind("bad Skip from peer: ", 0), 0u) << broken.error().text;
}

TEST(Replies, RefusalTexts) {
  struct Case {
    const char* code;
    const char* message;
    const char* want;
  };
  // Text that cleans down to nothing counts as no message: U+200B and 0x01 are dropped, so the
  // plain sentence stands without a colon.
  for (Case c : {Case{"hash_mismatch", "ignored",
                      "the file did not pass the receiver's checksum (it may have changed while it was being sent)"},
                 Case{"io_error", "", "the receiver could not take the file"},
                 Case{"io_error", "\xe2\x80\x8b\x01", "the receiver could not take the file"},
                 Case{"x", "\xe2\x80\xae" "abc", "the receiver could not take the file: abc"}})
    EXPECT_EQ(receiver_refusal_text(c.code, c.message), c.want) << c.code << " " << c.message;
}

TEST(Replies, PeerTextCleaning) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  std::string letters(300, 'x');
  std::vector<Case> cases = {
      {letters, 256, std::string(256, 'x')},
      {"a\xe2\x80\x8b" "b", 10, "ab"},
      {"a\xd8\x9c" "b", 10, "ab"},          // U+061C arabic letter mark
      {"a\xe1\xa0\x8e" "b", 10, "ab"},      // U+180E
      {"a\xe2\x80\xa8\xe2\x80\xa9" "b", 10, "ab"},  // U+2028, U+2029
      {"a\xe2\x81\xa0\xe2\x81\xa4" "b", 10, "ab"},  // U+2060, U+2064
      {"a\xe2\x81\xa5" "b", 10, "a\xe2\x81\xa5" "b"},  // U+2065 is not in the set
      {"\xe2\x81\xa0" "abc", 2, "ab"},  // dropped characters do not count
      {"caf\xc3\xa9", 4, "caf\xc3\xa9"},
  };
  // The limit counts characters, not bytes: the last case is five bytes long but four characters,
  // and fits a limit of 4.
  for (const auto& c : cases) EXPECT_EQ(transfer::strip_invisible_text(c.in, c.limit), c.want) << c.in;
}

TEST(Replies, KeysChunksAndFolders) {
  core::FileManifest m;
  m.name = "a.txt";
  m.rel_path = "d/a.txt";
  m.root_hash[0] = 0xAB;
  auto k = delivered_key(m);
  // The length is given because the literal holds NUL separators: 7 + 1 + 5 + 1 + 2 = 16. The hash
  // is 64 hex digits, "ab" and 62 zeros.
  EXPECT_EQ(k, std::string("d/a.txt\0a.txt\0ab", 16) + std::string(62, '0'));
  auto m2 = m;
  m2.root_hash[31] = 1;
  EXPECT_NE(delivered_key(m2), k);

  struct Case {
    std::vector<uint8_t> bitmap;
    int64_t count;
    std::vector<uint64_t> want;
  };
  // Chunk 0 is the highest bit of the first byte, so 0x80 with three chunks leaves 1 and 2. Chunks
  // past the bitmap's end are missing.
  for (const auto& c : {Case{{0xFF}, 10, {8, 9}}, Case{{0x80}, 3, {1, 2}}, Case{{}, 2, {0, 1}},
                        Case{{0xFF, 0xFF}, 16, {}}, Case{{0x00}, 0, {}}, Case{{0x7F}, -3, {}}})
    EXPECT_EQ(missing_chunk_list(c.bitmap, c.count), c.want);

  std::vector<std::string> dirs(4096, "a/b");
  EXPECT_TRUE(check_catalog_entry(dirs).has_value());
  dirs.push_back("c");
  EXPECT_EQ(check_catalog_entry(dirs).error().text, "bad_catalog");
  std::vector<std::string> bad = {"ok", "../escape"};
  EXPECT_FALSE(check_catalog_entry(bad).has_value());
}

}  // namespace
}  // namespace vorna::send
