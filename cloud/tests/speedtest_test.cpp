// The speed probe against the test server: what it sends and removes, and how its stored
// record steers the next upload.
#include <gtest/gtest.h>

#include <unistd.h>

#include "upload_fixture.hpp"
#include "vorna/cloud/speedtest.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// The wanted sizes fit five seconds at the measured rate, held between 2097152 and 33554432 B:
// 8388608 B in 1.6 s is 5242880 B/s, and five times that is 26214400. 33554432 B in 2 s would give
// 83886080 and is cut to the ceiling, 2097152 B in 20 s is raised to the floor, and a time of zero
// takes the ceiling.
TEST(SpeedProbe, PayloadSizes) {
  struct Case {
    uint64_t bytes;
    double secs;
    uint64_t want;
  } cases[] = {{2097152, 2.0, 5242880}, {8388608, 1.6, 26214400}, {33554432, 2.0, 33554432}, {2097152, 20.0, 2097152},
               {2097152, 0.0, 33554432}};
  for (const auto& c : cases) EXPECT_EQ(probe_payload_size(c.bytes, c.secs), c.want) << c.bytes << " " << c.secs;
}

// Searches from the end, since the captured text grows with each upload and the newest line is the
// one to check. A last line without a newline works too: substr cuts the oversized count at the
// end of the text.
std::string grep_line(const std::string& text, const std::string& start) {
  auto at = text.rfind(start);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST(SpeedProbe, RunsInItsOwnFolderAndSteersTheNextUpload) {
  test::ConfigRoot root;
  test::NubraServer server;
  test::TempDir files;
  auto client = server.client();
  // A user folder with the plain name is none of the probe's business.
  server.control("put", Json{{"path", ".vorna-speedtest/keep.txt"}, {"base64", "a2VlcA=="}});

  test::ScopedEnv debug("VORNA_CLOUD_QUIC_DEBUG", "1");
  testsupport::DiagCapture diag;
  auto big = files.path() / "big.bin";
  // Five bytes more than one 16777216 B part, so the upload goes multipart with a plan of two
  // parts.
  test::write_file(big, test::random_bytes(16777216 + 5, 3));
  ASSERT_TRUE(server.run(cloud_upload_dispatch(client, big.string(), "before.bin", {})));
  EXPECT_EQ(grep_line(diag.text(), "dispatch: "), "dispatch: QUIC not tried (enabled=false, forced=false, measured=false, total=16777221)");
  EXPECT_EQ(grep_line(diag.text(), "multipart: "), "multipart: 2 parts \u00d7 16777216 B, 4-way (budget 67108864 B)");

  std::vector<std::string> phases;
  auto phase = [&phases](std::string_view p) { phases.emplace_back(p); };
  auto r = server.run(cloud_speedtest(client, 2, phase));
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  EXPECT_EQ(phases, (std::vector<std::string>{"up1", "upn", "dn1", "dnn"}));
  EXPECT_EQ(r->parallel, 2u);
  EXPECT_GE(r->mb, 2u);
  EXPECT_GT(r->single_up_bps, 0);
  EXPECT_GT(r->parallel_down_bps, 0);
  EXPECT_FALSE(r->quic_up_bps);

  // Only the user's file is left; nothing of the run stays here or there.
  Json st = server.state()["files"];
  // The two are keep.txt and before.bin, which was uploaded above.
  EXPECT_EQ(st.size(), 2u) << st.dump();
  EXPECT_TRUE(st.contains(".vorna-speedtest/keep.txt"));
  // The process id in the prefix keeps a probe run by another process at the same time from
  // failing this check.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("vorna-cloud-st-" + std::to_string(::getpid()) + "-")) << e.path();

  auto rec = speedtest_record_for(client.base_url);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->single_up_bps, r->single_up_bps);
  EXPECT_EQ(rec->mb, r->mb);

  ASSERT_TRUE(server.run(cloud_upload_dispatch(client, big.string(), "after.bin", {})));
  EXPECT_EQ(grep_line(diag.text(), "dispatch: "), "dispatch: QUIC not tried (enabled=false, forced=false, measured=true, total=16777221)");
  // Measured speeds differ from run to run, so the expected width is computed from the stored
  // record and not written as a literal.
  const size_t n = parts_in_flight(client, 16777216, rec);
  EXPECT_EQ(grep_line(diag.text(), "multipart: "),
            "multipart: 2 parts \u00d7 16777216 B, " + std::to_string(n) + "-way (budget 67108864 B)");
  // With steering switched off the record is not consulted.
  test::ScopedEnv off("VORNA_CLOUD_SPEEDTEST_TUNE", "off");
  ASSERT_TRUE(server.run(cloud_upload_dispatch(client, big.string(), "off.bin", {})));
  EXPECT_EQ(grep_line(diag.text(), "dispatch: "), "dispatch: QUIC not tried (enabled=false, forced=false, measured=false, total=16777221)");
  EXPECT_EQ(diag.text().find("nubra-token"), std::string::npos);
}

}  // namespace
}  // namespace vorna::cloud
