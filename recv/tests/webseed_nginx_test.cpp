// The web-seed pull against nginx over HTTP and HTTPS (a test CA in SSL_CERT_FILE): chunks come
// partly from the mirror, the rest from the sender, and the file's root is b3sum's.
#include <gtest/gtest.h>

#include <sstream>

#include "vorna/recv/webseed.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/nginx.hpp"
#include "webseed_util.hpp"

namespace vorna::recv {
namespace {

using test::EnvGuard;
using test::SeedFixture;

// The ranges nginx answered for a file, as chunk indices.
std::map<uint64_t, int> ranges_served(const testsupport::NginxServer& nginx, const std::string& uri, uint64_t cs) {
  std::map<uint64_t, int> m;
  std::istringstream in(nginx.access_log());
  std::string u, range, status, bytes;
  while (in >> u >> range >> status >> bytes) {
    if (u != uri || range.rfind("bytes=", 0) != 0) continue;
    ++m[std::stoull(range.substr(6)) / cs];
  }
  return m;
}

TEST(WebSeedNginx, PartlyFromTheMirrorPartlyFromThePeerOverHttpAndHttps) {
  testsupport::NginxServer nginx;
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  EnvGuard roots("SSL_CERT_FILE", nginx.ca_file());
  rt::Runtime rt(4, 4);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const std::string tag = tls ? "s" : "p";
    auto url = [&](const std::string& name) { return tls ? nginx.https_url("/" + name) : nginx.http_url("/" + name); };

    // A whole mirror: everything not already present comes from it, each range once; the
    // chunks go in by positional writes, or copied into a mapping of the partial file.
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(mapped ? "into a mapping" : "positional writes");
      const std::string name = "whole-" + tag + (mapped ? "-m" : "") + ".bin";
      SeedFixture f(24);
      std::filesystem::copy_file(f.original(), nginx.www() / name);
      f.mark_present(2);
      f.mark_present(7);
      SeedPullTuning tuning;
      tuning.map_partial = mapped;
      testsupport::DiagCapture diag;
      auto r = rt.block_on(pull_from_web_seed(f.manifest(), url(name), &f.cv_layer(), f.journal(), f.partial(),
                                              std::make_shared<EjectedSeeds>(), tuning));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, 22u);
      EXPECT_TRUE(diag.lines().empty()) << diag.text();
      const auto served = ranges_served(nginx, "/" + name, f.chunk_size());
      EXPECT_EQ(served.size(), 22u);
      EXPECT_FALSE(served.count(2) || served.count(7)) << "chunks already present are not asked for";
      EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
    }

    // A mirror that holds only the first part of the file: what it has is pulled, the seed is
    // dropped at the first range it cannot serve, and the sender delivers the rest.
    {
      SeedFixture f(24);
      const auto mirror = nginx.www() / ("part-" + tag + ".bin");
      std::filesystem::copy_file(f.original(), mirror);
      std::filesystem::resize_file(mirror, 14 * f.chunk_size() + 100);
      auto ejected = std::make_shared<EjectedSeeds>();
      testsupport::DiagCapture diag;
      auto r = rt.block_on(
          pull_from_web_seed(f.manifest(), url("part-" + tag + ".bin"), &f.cv_layer(), f.journal(), f.partial(), ejected));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_GT(*r, 0u);
      EXPECT_LE(*r, 14u);
      for (uint64_t i : f.present()) EXPECT_LT(i, 14u) << "only chunks the mirror holds whole";
      ASSERT_EQ(diag.lines().size(), 1u) << diag.text();
      EXPECT_NE(diag.lines()[0].find("[receiver] web-seed: ejecting seed after"), std::string::npos) << diag.lines()[0];
      EXPECT_TRUE(is_seed_ejected(*ejected, url("other.bin")));
      const uint64_t from_peer = f.complete_from_peer();
      EXPECT_EQ(from_peer + *r, f.chunk_count());
      EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
    }
  }
}

}  // namespace
}  // namespace vorna::recv
