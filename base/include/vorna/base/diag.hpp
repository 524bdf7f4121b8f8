#pragma once
// The diagnostics line sink: every "[tag] ..." line of the libraries goes through diag::line.
// By default a line goes to stderr, whole (lines from two threads never interleave); a program
// or a test can put its own sink in place.
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace vorna::diag {

// Receives one line, without its newline. Called on the writer's thread; must not call line().
using Sink = std::function<void(std::string_view line)>;

// Writes one line (a trailing newline in `text` is dropped).
void line(std::string_view text);
// The same, telling whether the line was taken: false when standard error, the default sink,
// failed to write it. A sink put in place always takes it.
bool try_line(std::string_view text);
// printf-style form of line().
void linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vlinef(const char* format, va_list ap);

// Puts `sink` in place (an empty one restores stderr) and returns the one it replaced.
Sink set_sink(Sink sink);

// The default sink: the line and a newline to stderr in one write; false when the write or
// its flush failed.
bool write_stderr(std::string_view line);

}  // namespace vorna::diag
