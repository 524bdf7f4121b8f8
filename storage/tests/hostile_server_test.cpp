// An object store's server at its worst: one that never answers, or stops in the middle of a
// body, ends the call instead of holding it for good; its words in a refusal reach the user
// cleaned and shortened.
#include <gtest/gtest.h>

#include "fake_s3_peer.hpp"
#include "test_bytes.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::storage {
namespace {

using namespace std::chrono_literals;

class HostileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    s3_.start();
    auto c = open_storage_now(s3_.profile, FakeS3::kSecret, 1s);
    ASSERT_TRUE(c) << c.error().message();
    store_ = c->store;
    auto put = rt_.block_on(store_->put("f.bin", bytes_));
    ASSERT_TRUE(put) << put.error().message();
  }
  // The call's result, none when only a hang would have kept it from ending.
  template <class T>
  std::optional<T> bounded(rt::Task<T> t) {
    auto r = rt_.block_on(rt::select_timeout(testsupport::kHangBound, std::move(t)));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  size_t seen(const std::string& line) {
    size_t n = 0;
    for (const auto& l : s3_.log()) n += l.find(line) != std::string::npos;
    return n;
  }

  FakeS3 s3_;
  rt::Runtime rt_{2, 2};
  std::shared_ptr<const ObjectStore> store_;
  const std::string bytes_ = testing::pattern(256 * 1024, 9);
};

TEST_F(HostileStore, ARequestLeftUnansweredIsSentAgain) {
  s3_.control(rt_, "stall");
  auto r = bounded(store_->head("f.bin"));
  ASSERT_TRUE(r) << "the call did not end";
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ((*r)->size, bytes_.size());
  EXPECT_EQ(seen(" HEAD /vorna-test/f.bin"), 2u);
}

TEST_F(HostileStore, ABodyThatStopsEndsTheStreamAndSaysWhy) {
  s3_.control(rt_, "hold-body");
  uint64_t got = 0;
  TakeBlock take = [&got](std::vector<uint8_t> block) -> rt::Task<Result<void>> {
    got += block.size();
    co_return Result<void>{};
  };
  auto r = bounded(store_->get_stream("f.bin", take));
  ASSERT_TRUE(r) << "the stream did not end";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "get f.bin: the server stopped answering (nothing moved for 1 s)");
  EXPECT_LT(got, bytes_.size());

  got = 0;
  auto again = bounded(store_->get_stream("f.bin", take));
  ASSERT_TRUE(again && *again) << (again ? again->error().message() : "the stream did not end");
  EXPECT_EQ(got, bytes_.size());
}

TEST_F(HostileStore, TheServersWordsAreCleanedAndShortened) {
  const std::string hostile = "\x1b[31mred\x1b[0m\r\nforged line\u202Egnp.exe\u200B" + std::string(1 << 20, 'x');
  const std::string clean = "[31mred[0mforged linegnp.exe" + std::string(228, 'x');
  s3_.control(rt_, "refuse?status=400", hostile);
  auto r = bounded(store_->get("f.bin", std::nullopt));
  ASSERT_TRUE(r) << "the call did not end";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "get f.bin failed: 400 Bad Request " + clean);
}

}  // namespace
}  // namespace vorna::storage
