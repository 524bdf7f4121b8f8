// bench_cloud [SIZE_MIB] [RUNS]
// Starts the Nubra test server (tools/testservers/nubra-server.mjs) over HTTPS on loopback with
// a certificate made for the run, then moves one file of SIZE_MIB MiB (default 64) up and down:
// with the cloud client (multipart upload, verified download) and with curl (one PUT streamed
// from the file with the same size and checksum headers, one GET into a file beside ours; the
// disk is flushed after each transfer, untimed), best of RUNS (default 5)
// each, in MB/s (10^6 bytes per second). Both talk to the same server instance, over HTTP/2 and
// over HTTP/1.1 (--h1 server), taking turns: in every other run curl goes first, after one
// warm-up run that is not counted. Then the same file goes up over the QUIC upload plane, to a plane
// server on our QUIC transport named by the test server's "/quic-info" (curl has no way there).
// Beside the rates: the CPU time our process spent per upload (best run; the server is a child
// process and not counted) and the peak resident size after the uploads of each table. Under
// each table every run's rates follow, ours / curl's.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "quic_server.hpp"
#include "vorna/cloud/download.hpp"
#include "vorna/cloud/quic_plane.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace vorna;
using Clock = std::chrono::steady_clock;

double mbps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

struct Server {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> child;
  uint16_t port = 0;
  Server(const std::string& cert, const std::string& key, bool h1) {
    std::vector<std::string> argv = {"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/nubra-server.mjs", "0",
                                     "--tls-cert", cert, "--tls-key", key};
    if (h1) argv.push_back("--h1");
    child = std::make_unique<testsupport::ChildProcess>(argv, testsupport::output_files(dir.path(), "nubra"));
    auto at = child->wait_out("listening ");
    if (!at) throw std::runtime_error("server did not start: " + child->transcript());
    port = static_cast<uint16_t>(std::stoi(child->out().substr(*at + 10)));
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/storage"; }
};

double cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Seconds fn took, -1 when it failed. The disk is flushed after it, untimed, so that one
// side's write-back never lands in the other's figure.
double timed(const std::function<bool()>& fn) {
  const auto t = Clock::now();
  const bool ok = fn();
  const double secs = std::chrono::duration<double>(Clock::now() - t).count();
  ::sync();
  return ok ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const uint64_t size = mib << 20;
  testsupport::TempDir work;
  // The uploads journal and the speed records of this run stay in its own folder.
  ::setenv("XDG_CONFIG_HOME", (work.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work.path() / "data").c_str(), 1);
  const std::string cert = (work.path() / "cert.pem").string(), key = (work.path() / "key.pem").string();
  if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
         "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  const auto file = work.path() / "payload.bin";
  {
    std::mt19937_64 gen(1);
    std::ofstream f(file, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - done)));
    }
  }
  core::PartsumHasher h(16777216);
  {
    std::ifstream f(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (f.read(buf.data(), buf.size()) || f.gcount() > 0) h.update(std::span(reinterpret_cast<const uint8_t*>(buf.data()), f.gcount()));
  }
  const std::string partsum = core::partsum_to_text(h.finish());

  rt::Runtime rt(2, 4);
  std::printf("payload %llu MiB, best of %d runs, MB/s (10^6 B/s)\n", static_cast<unsigned long long>(mib), runs);
  std::printf("%-10s %-8s %12s %12s %8s %10s %10s\n", "server", "way", "vorna", "curl", "ratio", "cpu s", "rss MiB");
  for (bool h1 : {false, true}) {
    Server server(cert, key, h1);
    auto token = []() -> rt::Task<Result<std::string>> { co_return std::string("nubra-token"); };
    auto client = cloud::cloud_client_new(server.base(), cloud::CloudClientOptions{token, cert});
    client.base_url = server.base();
    double up = 0, down = 0, curl_up = 0, curl_down = 0, up_cpu = 1e9;
    std::string each;  // every run's four rates
    const std::string curl = std::string("curl -s -f -o /dev/null --cacert ") + cert + (h1 ? " --http1.1" : " --http2") +
                             " -H 'Authorization: Bearer nubra-token' ";
    // Run 0 is a warm-up (the server's compiler and hashing threads, the connections), not counted.
    for (int i = 0; i <= runs; ++i) {
      double r_up = 0, r_down = 0, r_curl_up = 0, r_curl_down = 0;  // this run's rates, 0 when it failed
      auto rate = [&](double t) { return t > 0 ? mbps(size, t) : 0.0; };
      auto ours = [&] {
        const std::string remote = "bench/v" + std::to_string(i) + ".bin";
        const double cpu0 = cpu_secs();
        double t = timed([&] { return rt.block_on(cloud::cloud_upload_dispatch(client, file.string(), remote, {})).has_value(); });
        r_up = rate(t);
        if (t > 0 && i > 0) up_cpu = std::min(up_cpu, cpu_secs() - cpu0);
        const auto out = work.path() / "down.bin";
        r_down = rate(timed([&] { return rt.block_on(cloud::cloud_download_to(client, remote, out, {})).has_value(); }));
      };
      auto theirs = [&] {
        r_curl_up = rate(timed([&] {
          return sh(curl + "-T " + file.string() + " -H 'Expect:' -H 'x-vorna-size: " + std::to_string(size) + "' -H 'x-vorna-partsum: " + partsum +
                    "' '" + server.base() + "/file?path=bench/c" + std::to_string(i) + ".bin'") == 0;
        }));
        const std::string curl_out = (work.path() / "curl-down.bin").string();
        r_curl_down = rate(timed([&] {
          return sh(std::string("curl -s -f -o ") + curl_out + " --cacert " + cert + (h1 ? " --http1.1" : " --http2") +
                    " -H 'Authorization: Bearer nubra-token' '" + server.base() + "/file?path=bench/c" + std::to_string(i) + ".bin'") == 0;
        }));
      };
      if (i % 2 == 1) {
        ours();
        theirs();
      } else {
        theirs();
        ours();
      }
      if (i == 0) continue;
      up = std::max(up, r_up);
      down = std::max(down, r_down);
      curl_up = std::max(curl_up, r_curl_up);
      curl_down = std::max(curl_down, r_curl_down);
      char line[160];
      std::snprintf(line, sizeof line, "  run %d%s: upload %.1f / %.1f, download %.1f / %.1f\n", i, i % 2 ? "" : " (curl first)", r_up,
                    r_curl_up, r_down, r_curl_down);
      each += line;
    }
    const char* name = h1 ? "HTTP/1.1" : "HTTP/2";
    std::printf("%-10s %-8s %12.1f %12.1f %7.0f%% %10.2f %10.0f\n", name, "upload", up, curl_up, curl_up > 0 ? 100 * up / curl_up : 0,
                up_cpu, peak_rss_mib());
    std::printf("%-10s %-8s %12.1f %12.1f %7.0f%%\n", name, "download", down, curl_down, curl_down > 0 ? 100 * down / curl_down : 0);
    std::printf("%s", each.c_str());
  }
  {
    Server server(cert, key, false);
    cloud::test::QuicPlaneServer plane(rt, "nubra-token");
    auto token = []() -> rt::Task<Result<std::string>> { co_return std::string("nubra-token"); };
    auto client = cloud::cloud_client_new(server.base(), cloud::CloudClientOptions{token, cert});
    client.base_url = server.base();
    client.quic_enabled = true;
    client.quic_forced = true;
    const std::string info = "{\"quicInfo\":{\"enabled\":true,\"addr\":\"" + plane.addr() + "\",\"certSha256\":\"" +
                             plane.fingerprint() + "\"}}";
    sh("curl -s -f -o /dev/null --cacert " + cert + " -X POST --data '" + info + "' https://127.0.0.1:" +
       std::to_string(server.port) + "/_test/nubra/config");
    double up = 0;
    for (int i = 0; i < runs; ++i) {
      double t = timed([&] {
        return rt.block_on(cloud::cloud_upload_dispatch(client, file.string(), "bench/q" + std::to_string(i) + ".bin", {}))
            .has_value();
      });
      auto label = cloud::last_transport_label(client);
      if (t > 0 && label && *label == cloud::kQuicLabel) up = std::max(up, mbps(size, t));
    }
    std::printf("%-10s %-8s %12.1f %12s\n", "QUIC", "upload", up, "-");
  }
  rt.shutdown();
  return 0;
}
