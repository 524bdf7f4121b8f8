#pragma once
// Bounds-checked reading and writing of TLS wire structures: the shared byte reader and writer.
// A Reader never reads past its span: every accessor returns false once the data runs out.
#include "vorna/base/bytes.hpp"

namespace vorna::transport::tls::wire {

using Reader = vorna::ByteReader;
using Writer = vorna::ByteWriter;

}  // namespace vorna::transport::tls::wire
