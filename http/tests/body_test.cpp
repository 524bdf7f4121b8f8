// Request bodies read from a source while they are sent.
#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_peer.hpp"
#include "vorna/http/client.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::http {
namespace {

using Json = nlohmann::json;
using test::HttpPeer;

// The peer's pattern (http-peer.mjs).
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((static_cast<uint32_t>(i) * 0x9e3779b1u) >> 16); }

// Byte i of the result is the pattern at from + i, so a range taken from the middle of the file
// can be checked by its absolute offset alone.
std::string pattern_bytes(uint64_t from, uint64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (uint64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(pattern(from + i));
  return s;
}

// Throws because GoogleTest's ASSERT macros work only in functions returning void; the exception
// fails the test with the client's own text.
Client make_client(ClientOptions o = {}) {
  auto c = Client::create(std::move(o));
  if (!c) throw std::runtime_error(c.error().text);
  return *c;
}

std::shared_ptr<const platform::File> open_file(const std::filesystem::path& p) {
  auto f = platform::File::open_read(p, platform::FollowLinks::Yes);
  if (!f) throw std::runtime_error(f.error().text);
  return std::make_shared<const platform::File>(std::move(*f));
}

// Wraps a source, noting where each read starts, and fails at `fail_at` when set.
class Watched final : public BodySource {
 public:
  explicit Watched(std::shared_ptr<BodySource> inner, std::optional<uint64_t> fail_at = std::nullopt)
      : inner_(std::move(inner)), fail_at_(fail_at) {}
  uint64_t size() const override { return inner_->size(); }
  // The start is noted before the failure check, so a read that is made to fail counts too. The
  // lock covers the list only and is released before the inner read.
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    {
      std::lock_guard lk(m_);
      starts_.push_back(offset);
    }
    // The end of the requested range decides, not its start. With fail_at 600000, a read of 65536
    // bytes at 589824 would end at 655360 and fail, while one ending exactly at 600000 passes.
    if (fail_at_ && offset + out.size() > *fail_at_) return fail(ErrorKind::Other, "the disk went away");
    return inner_->read_at(offset, out);
  }
  // Counts how often the body was begun from its first byte, which shows how many attempts read
  // it.
  std::size_t reads_from_zero() const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count(starts_.begin(), starts_.end(), uint64_t{0}));
  }
  std::size_t reads() const {
    std::lock_guard lk(m_);
    return starts_.size();
  }

 private:
  std::shared_ptr<BodySource> inner_;
  std::optional<uint64_t> fail_at_;
  // Guards starts_. It is mutable so that the const counters can lock it.
  mutable std::mutex m_;
  std::vector<uint64_t> starts_;
};

// Members are built in the order written and destroyed in reverse: dir_ must come before file_,
// which is derived from it, and rt_ goes first while the peer and the directory still exist.
class StreamedBody : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the file is fully written before a
  // test opens it.
  void SetUp() override {
    // 3 MiB + 7 bytes of the pattern; the bodies are ranges of it.
    std::ofstream(file_, std::ios::binary) << pattern_bytes(0, kFileSize);
  }
  // The 7 extra bytes keep the length off a multiple of the buffer sizes: 3145735 is 12 buffers of
  // 262144 bytes and 7 bytes more, so the whole body cannot end on a full piece.
  static constexpr uint64_t kFileSize = (3u << 20) + 7;
  HttpPeer peer_;
  testsupport::TempDir dir_;
  std::filesystem::path file_ = dir_ / "payload.bin";
  rt::Runtime rt_{2, 2};
};

TEST_F(StreamedBody, ArrivesWholeWithItsLengthForEachMethodAndRange) {
  struct Case {
    Method method;
    const char* word;
    uint64_t offset, length;
    std::size_t upload_buffer;
  };
  const Case cases[] = {
      {Method::Put, "PUT", 0, kFileSize, 262144},
      {Method::Post, "POST", 5, kFileSize - 5, 16384},        // more pieces than the buffer holds
      {Method::Patch, "PATCH", 1000, 70000, 2u << 20},        // a range inside the file
      {Method::Put, "PUT", kFileSize, 0, 262144},             // empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    ClientOptions o;
    o.upload_buffer = c.upload_buffer;
    Client client = make_client(o);
    // The same offset goes into the file range here and into the peer's "from" below; if they
    // differed, the peer would compare against the wrong stretch of the pattern.
    auto source = std::make_shared<Watched>(file_body(open_file(file_), c.offset, c.length));
    Request req(c.method, peer_.url("/pattern?from=" + std::to_string(c.offset)));
    req.body_source = source;
    auto r = rt_.block_on(client.send(std::move(req)));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->status, 200) << r->body;
    Json got = Json::parse(r->body);
    EXPECT_EQ(got["method"], c.word);
    // contentLength comes back as a string and length as a number, and JSON values of different
    // types do not compare equal, hence the to_string here only.
    EXPECT_EQ(got["contentLength"], std::to_string(c.length));
    EXPECT_EQ(got["length"], c.length);
    EXPECT_EQ(got["firstBad"], -1);
    // Taken in pieces no larger than the send buffer, not whole.
    if (c.length > c.upload_buffer) EXPECT_GE(source->reads(), c.length / c.upload_buffer);
  }
}

TEST_F(StreamedBody, AResendStartsFromTheBeginning) {
  Client client = make_client();
  // The library's own resend: the kept connection dies under the request, which goes again on
  // a fresh one and has to be rewound.
  {
    // Has to run first and on the same client, since it leaves behind the open connection that the
    // next request reuses.
    auto warm = rt_.block_on(client.send({Method::Get, peer_.url("/echo")}));
    ASSERT_TRUE(warm && warm->status == 200);
    auto source = std::make_shared<Watched>(file_body(open_file(file_), 0, kFileSize));
    Request req(Method::Put, peer_.url("/drop-on-reuse?from=0"));
    req.body_source = source;
    auto r = rt_.block_on(client.send(std::move(req)));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->status, 200);
    Json got = Json::parse(r->body);
    EXPECT_EQ(got["length"], kFileSize);
    EXPECT_EQ(got["firstBad"], -1);
    // One read from zero belongs to the attempt on the dropped connection and one to the attempt
    // on the fresh one. A count of 1 would mean that no resend took place.
    EXPECT_EQ(source->reads_from_zero(), 2u) << "the body was not sent twice from its start";
  }
  // Our own resend after a refused first attempt: the same source, sent again.
  {
    // Offset 0 of this source is byte 9 of the file, which is why the second request asks for the
    // pattern from 9. Both requests share the source, so the second send must not go on where the
    // first stopped.
    auto source = std::make_shared<Watched>(file_body(open_file(file_), 9, 500000));
    Request first(Method::Put, peer_.url("/status/503"));
    first.body_source = source;
    auto r = rt_.block_on(client.send(std::move(first)));
    ASSERT_TRUE(r && r->status == 503);
    Request again(Method::Put, peer_.url("/pattern?from=9"));
    again.body_source = source;
    r = rt_.block_on(client.send(std::move(again)));
    ASSERT_TRUE(r) << r.error().text;
    Json got = Json::parse(r->body);
    EXPECT_EQ(got["length"], 500000);
    EXPECT_EQ(got["firstBad"], -1);
  }
}

TEST_F(StreamedBody, ASourceFailingMidwayFailsTheRequestWithItsText) {
  Client client = make_client();
  // The file is cut to 1048576 bytes before the sources are made. The first case still asks for
  // 3145735 and runs out of file; the second asks for exactly what is left, so only the failure
  // set at 600000 can stop it.
  std::filesystem::resize_file(file_, 1u << 20);  // shorter now than the body asks for
  struct Case {
    const char* name;
    std::shared_ptr<BodySource> source;
    std::string text;
  };
  const Case cases[] = {
      {"file shrank", file_body(open_file(file_), 0, kFileSize), "request body: short read"},
      {"read error", std::make_shared<Watched>(file_body(open_file(file_), 0, 1u << 20), 600000),
       "request body: the disk went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req(Method::Put, peer_.url("/pattern"));
    req.body_source = c.source;
    auto r = rt_.block_on(client.send(std::move(req)));
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().text, c.text);
  }
  // Checked without waiting: a failed transfer must already be off the count when its result is
  // delivered.
  EXPECT_EQ(client.transfers_in_flight(), 0u);
  // The client goes on working.
  auto r = rt_.block_on(client.send({Method::Get, peer_.url("/echo")}));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace vorna::http
