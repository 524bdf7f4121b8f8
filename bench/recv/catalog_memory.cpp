// bench_catalog_memory [FILES] [PATH_BYTES]
// A receiving session is offered FILES catalog entries (default 1,000,000) of PATH_BYTES-byte
// paths (default 200) over the in-memory connection and asked for every one of them. Prints the
// peak resident memory above what the process held before the session (VmHWM after a reset of
// the high-water mark), the live heap at the listing and once everything is asked for, and what
// the catalog memory budget counts for the entries against its limit. Not a test; run it on a
// Release build.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "offered_catalog.hpp"
#include "vorna/recv/catalog_pages.hpp"

namespace {

using namespace vorna;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

double mib(double kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t path_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  uint64_t counted = 0;
  for (uint64_t i = 0; i < files; ++i)
    counted += recv::file_entry_memory(recv::long_path_entry(i, path_bytes), "");
  const recv::CatalogMemoryBudget budget;
  long rss_before = 0;
  size_t heap_before = 0, heap_listed = 0, heap_asked = 0;
  const auto out = recv::session_test::offer_catalog(files, path_bytes, [&](recv::session_test::OfferStage stage) {
    using recv::session_test::OfferStage;
    if (stage == OfferStage::Before) {
      std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
      rss_before = status_kib("VmRSS");
      heap_before = mallinfo2().uordblks;
    }
    if (stage == OfferStage::Listed) heap_listed = mallinfo2().uordblks;
    if (stage == OfferStage::Asked) heap_asked = mallinfo2().uordblks;
  });
  const long hwm = status_kib("VmHWM");
  std::printf("%llu files of %zu-byte paths: listed %s, all asked for %s\n", (unsigned long long)files, path_bytes,
              out.listed ? "yes" : "no", out.asked ? "yes" : "no");
  std::printf("peak RSS above the start: %.1f MiB (VmHWM %.1f MiB, before %.1f MiB)\n", mib(double(hwm - rss_before)),
              mib(double(hwm)), mib(double(rss_before)));
  std::printf("live heap above the start: %.1f MiB listed, %.1f MiB all asked for\n",
              double(heap_listed - heap_before) / 1048576.0, double(heap_asked - heap_before) / 1048576.0);
  std::printf("budget counts %.1f MiB of its %.1f MiB (%.1f bytes per entry)\n", double(counted) / 1048576.0,
              double(budget.in_all) / 1048576.0, double(counted) / double(files ? files : 1));
  return out.listed && out.asked ? 0 : 1;
}
