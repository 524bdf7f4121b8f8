// The QUIC upload plane against a QUIC server on our own transport, with "/quic-info" from the
// test server: a stored upload, the fallback to HTTPS when the plane is not usable, and the
// server's refusals.
#include <gtest/gtest.h>

#include "quic_server.hpp"
#include "upload_fixture.hpp"
#include "vorna/cloud/quic_plane.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// Filters on the logged path and keeps the order of the log.
std::vector<Json> requests_to(const std::vector<Json>& log, const std::string& path) {
  std::vector<Json> out;
  for (const auto& e : log)
    if (e["path"] == path) out.push_back(e);
  return out;
}

// A reply counts as stored only if "ok" is the boolean true; the string "true" is a failure. Known
// statuses map to their own errors, with amounts of 0 B where the reply gives none, and others
// show the server's text. The text is cleaned and cut: the escape, line break and direction
// characters go, and "[2Jlinenext" (11 characters) plus 245 times "y" makes 256.
TEST(QuicPlaneRules, ReplyTable) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // none: stored
  } cases[] = {
      {R"({"ok":true,"extra":1})", std::nullopt},
      {R"({"ok":"true"})", "upload failed"},
      {R"({"ok":false,"status":422})", std::string(kChecksumMismatchText)},
      {R"({"ok":false,"status":401,"error":"expired"})", "not signed in: expired"},
      {R"({"ok":false,"status":429})", "monthly traffic limit exceeded (0 B of 0 B)"},
      {R"({"ok":false,"status":507})", "storage quota exceeded (0 B of 0 B used)"},
      {R"({"ok":false,"status":66003,"error":"x"})", "x"},
      {R"({"ok":false,"status":-1,"error":""})", ""},
      {"not json", "upload failed"},
      {R"({"ok":false,"status":500,"error":"\u001b[2Jline\r\nnext\u202e)" + std::string(1000, 'y') + "\"}",
       "[2Jlinenext" + std::string(245, 'y')},
  };
  // An empty optional stands for a stored upload, so both outcomes can be compared in one
  // expression.
  for (const auto& c : cases) {
    auto e = quic_reply_error(c.reply);
    EXPECT_EQ(e ? std::optional<std::string>(cloud_error_text(*e)) : std::nullopt, c.error) << c.reply;
  }
  // 66003 & 0xffff = 467: not one of the mapped statuses.
  auto info = parse_quic_info(R"([true,"127.0.0.1:1"])");
  // The info may also come as an array, with the values in the order enabled, address; the missing
  // third value is accepted. Without a value for enabled, the object and the array are both
  // refused.
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(info->addr, "127.0.0.1:1");
  EXPECT_FALSE(parse_quic_info(R"({"addr":"x"})"));
  EXPECT_FALSE(parse_quic_info("[]"));
}

// Joins both servers: the HTTPS one tells the client where the plane is, and the plane takes the
// file. The order of the members matters, as the plane runs on the server's runtime and so must be
// created after it and destroyed before it.
class QuicPlaneTest : public ::testing::Test {
 protected:
  test::ConfigRoot root;
  test::NubraServer server;
  test::QuicPlaneServer plane{server.runtime(), test::kToken};
  test::TempDir files;
  // QUIC is switched on explicitly for the client of these tests.
  CloudClient client = [this] {
    auto c = server.client();
    c.quic_enabled = true;
    return c;
  }();

  // Call this before an upload that should reach the plane: the client learns the address and the
  // certificate pin from here.
  void publish(const std::string& fingerprint) {
    server.config(Json{{"quicInfo", Json{{"enabled", true}, {"addr", plane.addr()}, {"certSha256", fingerprint}}}});
  }
};

// 64 MiB is four times the 16777216 bytes the plane passes to its part hasher, so the checksum
// covers more than one part.
TEST_F(QuicPlaneTest, StoresA64MiBFileAndLabelsTheTransport) {
  publish(plane.fingerprint());
  const std::string bytes = test::random_bytes(64u << 20, 64);
  auto p = files.path() / "q.bin";
  test::write_file(p, bytes);
  const uint64_t before = server.last_seq();
  // Filled by the progress callback as pairs of bytes done and total; the last pair must show the
  // full size in both places.
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto progress = [&calls](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
  auto r = server.run(cloud_upload_dispatch(client, p.string(), "q/quic.bin", progress));
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  EXPECT_EQ(last_transport_label(client), "QUIC (UDP, BBR)");
  auto seen = plane.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Comparing the dumped text also catches an extra member in the header. The plane's JSON type
  // writes its keys sorted, and the expected ones are listed in that order.
  EXPECT_EQ(seen[0].header.dump(), Json({{"partsum", test::partsum_of(bytes)}, {"path", "q/quic.bin"},
                                         {"size", bytes.size()}, {"token", test::kToken}})
                                       .dump());
  EXPECT_EQ(testsupport::b3sum(plane.stored("q/quic.bin")), testsupport::b3sum(p));
  auto log = server.log_since(before);
  // The info is fetched once, and no request goes to either HTTPS upload path, so the file
  // travelled over QUIC alone.
  EXPECT_EQ(requests_to(log, "/quic-info").size(), 1u);
  EXPECT_TRUE(requests_to(log, "/upload/init").empty());
  EXPECT_TRUE(requests_to(log, "/file").empty());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{bytes.size()}, uint64_t{bytes.size()}));
}

// Each case stops the QUIC attempt at a different point: at the certificate pin, at the enabled
// flag, at the address, or while reading the info. In all of them the upload must still succeed
// over HTTPS.
TEST_F(QuicPlaneTest, UnusablePlaneFallsBackToHttps) {
  // The cases look for diagnostic lines, so the debug variable is set before any upload starts.
  test::ScopedEnv debug("VORNA_CLOUD_QUIC_DEBUG", "1");
  const std::string bytes = test::random_bytes(16u << 20, 16);
  auto p = files.path() / "f.bin";
  test::write_file(p, bytes);
  std::string other(64, '0');
  struct Case {
    const char* name;
    Json info;
    std::string line;
  } cases[] = {
      {"pin mismatch", Json{{"enabled", true}, {"addr", plane.addr()}, {"certSha256", other}}, "quic: handshake: "},
      {"not enabled", Json{{"enabled", false}}, "quic: not enabled (enabled=false addr='')"},
      {"no address", Json{{"enabled", true}, {"addr", ""}, {"certSha256", plane.fingerprint()}}, "quic: not enabled (enabled=true addr='')"},
      {"no enabled key", Json{{"addr", plane.addr()}}, "quic: quic-info fetch: missing field `enabled`"},
  };
  int i = 0;
  for (const auto& c : cases) {
    server.config(Json{{"quicInfo", c.info}});
    // A new capture for each case, so that a line from an earlier one cannot satisfy the check.
    testsupport::DiagCapture diag;
    const uint64_t before = server.last_seq();
    // Each case has its own remote name, fb0.bin to fb3.bin; with a shared name, a file left by an
    // earlier case could pass for the new one.
    const std::string remote = "fb" + std::to_string(i++) + ".bin";
    auto r = server.run(cloud_upload_dispatch(client, p.string(), remote, {}));
    ASSERT_TRUE(r) << c.name << ": " << cloud_error_text(r.error());
    EXPECT_NE(diag.text().find(c.line), std::string::npos) << c.name << ": " << diag.text();
    EXPECT_NE(diag.text().find("dispatch: QUIC unavailable \u2192 HTTPS"), std::string::npos) << c.name;
    // One completed HTTPS upload, so the fallback ran exactly once. The checksum below shows that
    // the content arrived whole.
    EXPECT_EQ(requests_to(server.log_since(before), "/upload/complete").size(), 1u) << c.name;
    EXPECT_EQ(server.state()["files"][remote]["partsum"], test::partsum_of(bytes)) << c.name;
    EXPECT_NE(last_transport_label(client), "QUIC (UDP, BBR)");
    // The diagnostics may name the reason for the fallback but must not contain the token.
    EXPECT_EQ(diag.text().find(test::kToken), std::string::npos) << c.name;
  }
  // The plane records an upload only once all its bytes are in, so none of the four attempts
  // delivered a file to it.
  EXPECT_TRUE(plane.seen().empty());
}

// The counterpart to the fallback: here the plane was reached and gave an answer, and that answer
// is final. Sending the file again over HTTPS would bypass the refusal.
TEST_F(QuicPlaneTest, RefusalsEndTheUploadWithoutHttps) {
  publish(plane.fingerprint());
  auto p = files.path() / "r.bin";
  test::write_file(p, test::random_bytes(16u << 20, 5));
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {{R"({"ok":false,"status":401,"error":"bad token"})", "not signed in: bad token"},
               {R"({"ok":false,"status":507,"error":"full"})", "storage quota exceeded (0 B of 0 B used)"},
               {R"({"ok":"true"})", "upload failed"}};
  for (const auto& c : cases) {
    auto cl = client;
    // The plane gives this answer whatever it receives, so a correct token and checksum do not get
    // in the way of the case.
    plane.answer_with(c.reply);
    const uint64_t before = server.last_seq();
    auto r = server.run(cloud_upload_dispatch(cl, p.string(), "r.bin", {}));
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(cloud_error_text(r.error()), c.error);
    // An HTTPS upload of this file would begin with a request to "/upload/init"; none may be
    // logged.
    EXPECT_TRUE(requests_to(server.log_since(before), "/upload/init").empty());
  }
}

// A plane that takes the file and then answers nothing, while its connection stays up, ends the
// upload with the idle text instead of holding it.
TEST_F(QuicPlaneTest, APlaneThatNeverAnswersEndsTheUpload) {
  publish(plane.fingerprint());
  plane.stay_silent();
  auto p = files.path() / "s.bin";
  const std::string bytes = test::random_bytes(64u << 10, 6);
  test::write_file(p, bytes);
  // The file is opened here because cloud_quic_upload is called directly, without the dispatch. No
  // fallback can then hide how the QUIC upload itself ended.
  auto f = platform::File::open_read(p, platform::FollowLinks::Yes);
  ASSERT_TRUE(f) << f.error().text;
  auto cl = client;
  // Short enough for a quick test, and the source of the "2 s" in the expected text.
  cl.idle_timeout = std::chrono::seconds(2);
  OpenFile file{std::make_shared<platform::File>(std::move(*f)), p.string()};
  // The outer bound only guards against a hang. An empty outer result means that bound was
  // reached, while a call ended by the idle timeout gives a result holding an error.
  auto r = server.run(rt::select_timeout(testsupport::kHangBound, cloud_quic_upload(cl, file, "s.bin", bytes.size(), {})));
  ASSERT_TRUE(r) << "the upload did not end";
  ASSERT_FALSE(*r);
  EXPECT_EQ(cloud_error_text(r->error()), "upload: the server stopped answering (nothing moved for 2 s)");
  ASSERT_EQ(plane.seen().size(), 1u);
  // All 65536 bytes arrived, so the wait that timed out was the one for the answer and not a
  // stalled transfer.
  EXPECT_EQ(plane.seen()[0].bytes, bytes.size());
}

}  // namespace
}  // namespace vorna::cloud
