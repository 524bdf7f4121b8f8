// Vetting and pinning with real name resolution: inside a network namespace made by the test,
// whose /etc/hosts (bind-mounted by `ip netns exec`) the test rewrites, a seed host name first
// resolves to an allowed address and then to loopback, where a decoy server listens on the
// same port. The test binary runs itself in the namespace for the part inside.
#include <gtest/gtest.h>

#include <fstream>

#include "vorna/recv/webseed.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/netns.hpp"
#include "webseed_util.hpp"

namespace vorna::recv {
namespace {

using test::EnvGuard;
using test::FaultSeed;
using test::SeedFixture;
namespace fs = std::filesystem;

constexpr const char* kInner = "VORNA_WEBSEED_NETNS_HOSTS";
constexpr const char* kSeedAddress = "10.77.0.1";

void write_hosts(const std::string& path, const std::string& address) {
  std::ofstream out(path, std::ios::trunc);  // in place: the bind mount keeps the same file
  out << address << " seed.test\n";
}

// The part that runs inside the namespace.
void inside(const std::string& hosts) {
  EnvGuard strict("VORNA_WEBSEED_ALLOW_LOCAL", std::nullopt);
  rt::Runtime rt(4, 4);
  SeedFixture f(10);
  FaultSeed seed(f.original(), kSeedAddress);
  FaultSeed decoy(f.original(), "127.0.0.1", seed.port());
  const std::string url = "http://seed.test:" + std::to_string(seed.port()) + "/f.bin";

  write_hosts(hosts, kSeedAddress);
  ASSERT_TRUE(rt.block_on(vet_web_seed_url(url)));
  auto resolved = rt.block_on(resolve_web_seed(url));
  ASSERT_TRUE(resolved) << resolved.error().text;
  ASSERT_TRUE(resolved->pin);
  EXPECT_EQ(resolved->pin->host, "seed.test");
  EXPECT_EQ(resolved->pin->addresses, std::vector<std::string>{kSeedAddress});

  // The name now leads to loopback: both checks see it...
  write_hosts(hosts, "127.0.0.1");
  EXPECT_FALSE(rt.block_on(vet_web_seed_url(url)));
  auto rebound = rt.block_on(resolve_web_seed(url));
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error().text, "web-seed: seed.test resolves to a disallowed address");

  // ...and a client pinned by the first check still reaches only the checked address, while an
  // unpinned one would have followed the new answer to the decoy.
  auto range = [&](const ResolvedSeed& target) {
    auto client = make_seed_client(target, SeedPullTuning{});
    if (!client) throw std::runtime_error(client.error().text);
    http::Request req{http::Method::Get, target.url.href(), {{"Range", "bytes=0-99"}}};
    auto r = rt.block_on(client->send(req));
    return r ? r->status : -1;
  };
  EXPECT_EQ(range(*resolved), 206);
  EXPECT_EQ(seed.requests().size(), 1u);
  EXPECT_TRUE(decoy.requests().empty()) << "the pinned client went to the second answer";
  ResolvedSeed unpinned{resolved->url, std::nullopt};
  EXPECT_EQ(range(unpinned), 206);
  EXPECT_EQ(decoy.requests().size(), 1u) << "the decoy is reachable, so the pin is what kept the client away";

  // A whole pull through the name, with both checks on.
  write_hosts(hosts, kSeedAddress);
  auto pulled = rt.block_on(pull_from_web_seed(f.manifest(), url, &f.cv_layer(), f.journal(), f.partial(),
                                               std::make_shared<EjectedSeeds>()));
  ASSERT_TRUE(pulled) << pulled.error().text;
  EXPECT_EQ(*pulled, 10u);
  EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
  EXPECT_EQ(decoy.requests().size(), 1u);

  // Loopback and link-local seeds are refused unless the switch lifts the checks.
  const std::string loop = "http://127.0.0.1:" + std::to_string(seed.port()) + "/f.bin";
  for (const std::string& u : {loop, std::string("http://169.254.10.1/f.bin"), std::string("http://[fe80::1]/f.bin")})
    EXPECT_FALSE(rt.block_on(vet_web_seed_url(u))) << u;
  write_hosts(hosts, "127.0.0.1");
  {
    EnvGuard lifted("VORNA_WEBSEED_ALLOW_LOCAL", "1");
    EXPECT_TRUE(rt.block_on(vet_web_seed_url(loop)));
    EXPECT_TRUE(rt.block_on(vet_web_seed_url(url)));
    f.reset_receiver();
    auto local = rt.block_on(pull_from_web_seed(f.manifest(), url, &f.cv_layer(), f.journal(), f.partial(),
                                                std::make_shared<EjectedSeeds>()));
    ASSERT_TRUE(local) << local.error().text;
    EXPECT_EQ(*local, 10u);
    EXPECT_EQ(decoy.requests().size(), 11u) << "no check and no pin: the name's loopback answer is used";
  }
}

TEST(WebSeedNetns, AHostNameIsPinnedToTheAddressThatWasChecked) {
  if (const char* hosts = std::getenv(kInner)) return inside(hosts);
  std::string why;
  if (!testsupport::NetnsLab::available(&why)) GTEST_SKIP() << "network namespaces are not available here: " << why;
  testsupport::NetnsLab lab;
  const std::string ns = lab.ns("seed");
  ASSERT_TRUE(lab.sh("ip -n " + ns + " link set lo up"));
  if (!lab.sh("ip -n " + ns + " link add seed0 type dummy"))
    ASSERT_TRUE(lab.sh("ip -n " + ns + " link add seed0 type veth peer name seed1")) << lab.errors();
  ASSERT_TRUE(lab.sh("ip -n " + ns + " addr add " + std::string(kSeedAddress) + "/24 dev seed0")) << lab.errors();
  ASSERT_TRUE(lab.sh("ip -n " + ns + " link set seed0 up")) << lab.errors();
  lab.sh("ip -n " + ns + " link set seed1 up 2>/dev/null || true");

  const fs::path etc = fs::path("/etc/netns") / ns;
  fs::create_directories(etc);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{etc};
  const std::string hosts = (etc / "hosts").string();
  write_hosts(hosts, kSeedAddress);

  testsupport::TempDir out("vorna-webseed-netns");
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  testsupport::ChildProcess inner(
      {"ip", "netns", "exec", ns, "env", std::string(kInner) + "=" + hosts, exe,
       "--gtest_filter=WebSeedNetns.AHostNameIsPinnedToTheAddressThatWasChecked"},
      testsupport::output_files(out.path(), "inner").waits(std::chrono::seconds(120), std::chrono::seconds(120)));
  EXPECT_EQ(inner.wait_exit_code(), 0) << inner.transcript();
  EXPECT_NE(inner.out().find("[  PASSED  ] 1 test"), std::string::npos) << inner.transcript();
}

}  // namespace
}  // namespace vorna::recv
