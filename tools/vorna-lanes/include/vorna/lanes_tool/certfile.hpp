#pragma once
// The session certificate file of vorna-lanes: a short text file, one "name hex" line per
// field, written with mode 0600:
//
//   vorna-lanes session certificate 1
//   fingerprint <SHA-256 of the certificate DER>
//   cert <certificate DER>
//   key <PKCS#8 DER of the ECDSA P-256 key>
//   mldsa-seed <32-byte ML-DSA-65 seed>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::lanes_tool {

inline constexpr std::string_view kCertFileHeader = "vorna-lanes session certificate 1";

// Writes (or replaces) the file, readable and writable by its owner only.
Result<void> write_cert_file(const std::string& path, const transport::SessionCert& cert);

// Reads the file back and checks it: the fingerprint is the certificate's, and the key and the
// seed are the certificate's keys. Errors begin with the path.
Result<transport::SessionCert> read_cert_file(const std::string& path);

}  // namespace vorna::lanes_tool
