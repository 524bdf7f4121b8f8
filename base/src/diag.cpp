/*
 * Sends diagnostic lines to one process-wide sink, or to standard error while none is set. linef
 * formats through vlinef, which passes the finished text to line and so to try_line. try_line and
 * set_sink share one mutex, so lines go out one at a time.
 */
#include "vorna/base/diag.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

namespace vorna::diag {
namespace {

struct SinkSlot {
  std::mutex mu;
  Sink sink;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

bool write_stderr(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  const bool written = std::fwrite(buf.data(), 1, buf.size(), stderr) == buf.size();
  return std::fflush(stderr) == 0 && written;
}

bool try_line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  SinkSlot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.sink) return write_stderr(text);
  // Runs with the mutex held, and std::mutex is not recursive: a sink must not call line, linef or
  // set_sink itself.
  s.sink(text);
  return true;
}

void line(std::string_view text) { (void)try_line(text); }

void vlinef(const char* format, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up its list, so it gets a copy and `ap` stays fresh for the second
  // pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return line(format);
  // n leaves out the closing null: 511 characters still fit, 512 take the heap buffer.
  if (size_t(n) < sizeof small) return line(std::string_view(small, size_t(n)));
  std::vector<char> big(size_t(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, ap);
  line(std::string_view(big.data(), size_t(n)));
}

void linef(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlinef(format, ap);
  va_end(ap);
}

Sink set_sink(Sink sink) {
  SinkSlot& s = slot();
  std::lock_guard lock(s.mu);
  // After the swap the parameter holds the old sink, which the caller can put back later.
  std::swap(s.sink, sink);
  return sink;
}

}  // namespace vorna::diag
