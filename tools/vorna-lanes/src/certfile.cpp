/*
 * Stores a session certificate as a short text file and loads it again. The writer puts a header
 * line first, then the fingerprint, certificate, key and seed as labelled hex lines, and the
 * reader accepts them in just that order. Before it returns a certificate, the reader also checks
 * that the fingerprint belongs to it and that the key loads. Text that holds key material sits in
 * a buffer that is wiped when it goes out of scope.
 */
#include "vorna/lanes_tool/certfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/transport/trust/pinning.hpp"

namespace vorna::lanes_tool {

namespace {

// A string holding key material, wiped when it goes.
struct SecretText {
  // Copying is deleted so that no second string with the key can arise by accident.
  std::string s;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { crypto::secure_wipe(s.data(), s.size()); }
};

// The hex form of a key is as secret as the key, so the temporary is wiped before its memory is
// freed. Bytes 0a ff under the name key give the line "key 0aff".
void append_hex_line(std::string& out, std::string_view name, std::span<const uint8_t> bytes) {
  out += name;
  out += ' ';
  std::string hex = to_hex(bytes);
  out += hex;
  crypto::secure_wipe(hex.data(), hex.size());
  out += '\n';
}

std::string os_error(int e) { return std::strerror(e); }

}  // namespace

// A failure after the open leaves the file empty or partly written, since O_TRUNC has already
// dropped the old content.
Result<void> write_cert_file(const std::string& path, const transport::SessionCert& cert) {
  SecretText text;
  // Two hex digits per byte, 64 for the fingerprint and 200 for header, labels and line ends:
  // reserving this first keeps the appends from reallocating and leaving key text in freed memory.
  text.s.reserve(64 + 2 * (cert.cert_der.size() + cert.key_der.size() + cert.mldsa_seed.size()) + 200);
  text.s += kCertFileHeader;
  text.s += '\n';
  text.s += "fingerprint " + cert.fingerprint + "\n";
  append_hex_line(text.s, "cert", cert.cert_der);
  append_hex_line(text.s, "key", cert.key_der.span());
  append_hex_line(text.s, "mldsa-seed", cert.mldsa_seed.span());

  // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link, so the key is not
  // written through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::PermissionDenied, path + ": " + os_error(errno));
  // An existing file keeps its mode through O_CREAT; narrow it before the key goes in.
  if (::fchmod(fd, 0600) != 0) {
    // close may change errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::PermissionDenied, path + ": " + os_error(e));
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until all are out.
  while (done < text.s.size()) {
    const ssize_t n = ::write(fd, text.s.data() + done, text.s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return fail(path + ": " + os_error(e));
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(path + ": " + os_error(errno));
  return {};
}

Result<transport::SessionCert> read_cert_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::NotFound, path + ": " + os_error(errno));
  SecretText text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      crypto::secure_wipe(buf, sizeof buf);
      return fail(path + ": " + os_error(e));
    }
    if (n == 0) break;
    text.s.append(buf, size_t(n));
    // Bounds the memory a wrong path can take: reading stops once the text passes 1 MiB.
    if (text.s.size() > (1u << 20)) break;
  }
  ::close(fd);
  crypto::secure_wipe(buf, sizeof buf);

  auto bad = [&](const std::string& why) { return fail(ErrorKind::InvalidData, path + ": " + why); };
  // rest and the text views in fields point into text.s, which must stay unchanged until the
  // fingerprint is copied out.
  std::string_view rest = text.s;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
  };
  // An empty file yields nullopt here, which compares unequal to the header and is refused as
  // well.
  if (next_line() != kCertFileHeader) return bad("not a vorna-lanes certificate file");

  // Each field once, in the order written.
  struct Field {
    const char* name;
    std::optional<std::vector<uint8_t>> bytes;
    std::string_view text;
  } fields[] = {{"fingerprint", {}, {}}, {"cert", {}, {}}, {"key", {}, {}}, {"mldsa-seed", {}, {}}};
  for (Field& f : fields) {
    const auto line = next_line();
    const std::string prefix = std::string(f.name) + " ";
    if (!line || line->substr(0, prefix.size()) != prefix) return bad(std::string("missing the ") + f.name + " line");
    f.text = line->substr(prefix.size());
    f.bytes = from_hex(f.text);
    if (!f.bytes || f.bytes->empty()) return bad(std::string("the ") + f.name + " line is not hex");
  }
  // Blank lines at the end are tolerated.
  while (auto line = next_line()) {
    if (!line->empty()) return bad("unexpected text after the mldsa-seed line");
  }

  transport::SessionCert cert;
  cert.fingerprint = std::string(fields[0].text);
  cert.cert_der = std::move(*fields[1].bytes);
  cert.key_der = crypto::SecretBytes(*fields[2].bytes);
  cert.mldsa_seed = crypto::SecretBytes(*fields[3].bytes);
  crypto::secure_wipe(fields[2].bytes->data(), fields[2].bytes->size());
  crypto::secure_wipe(fields[3].bytes->data(), fields[3].bytes->size());
  // Encoding the decoded bytes again catches upper-case digits, as AB would come back as ab.
  if (cert.fingerprint.size() != 64 || cert.fingerprint != to_hex(*fields[0].bytes))
    return bad("the fingerprint is not 64 lowercase hex digits");
  if (auto pin = transport::check_peer_pin(bytes_of(cert.fingerprint), cert.cert_der); !pin)
    return bad("the fingerprint is not the certificate's");
  // The loaded key is dropped; loading it here reports unusable key material together with the
  // file's path.
  if (auto key = transport::load_hybrid_key(cert); !key) return bad(key.error().text);
  return cert;
}

}  // namespace vorna::lanes_tool
