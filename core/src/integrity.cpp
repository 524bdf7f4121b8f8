#include "vorna/core/integrity.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "vorna/base/diag.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/core/paths_guard.hpp"

namespace vorna::core {

namespace {

constexpr size_t kMinHashBuffer = 64 * 1024;
constexpr size_t kMaxHashBuffer = 64 * 1024 * 1024;
constexpr uint64_t kMinMappedSize = 16 * 1024;
constexpr size_t kPlainReadPiece = 64 * 1024;


using Fd = platform::UniqueFd;

Result<int> open_read_shared(const std::filesystem::path& path, bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  int fd;
  do fd = ::open(path.c_str(), flags); while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(platform::errno_error(errno));
  return fd;
}

// Reads until end of file in pieces of at most buf.size() bytes, feeding the hasher.
Result<void> hash_reads(int fd, std::span<uint8_t> buf, crypto::Blake3& h, const HashProgress* progress) {
  uint64_t done = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::errno_error(errno));
    }
    if (n == 0) return {};
    h.update(buf.first(static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
    if (progress && *progress) (*progress)(done);
  }
}

// The reserved partial file, checked not to be a link and opened for reading.
Result<std::pair<std::filesystem::path, int>> open_partial_for_hash(const Reservations& sink,
                                                                    std::span<const std::string> rel_path) {
  auto dest = VORNA_TRY(reserved_destination(sink, rel_path));
  auto partial = destination_partial_path(dest);
  if (auto r = refuse_symlink(partial); !r) return fail(std::move(r).error());
  int fd = VORNA_TRY(open_read_shared(partial, true));
  return std::pair{std::move(partial), fd};
}

}  // namespace

ChunkSource::ChunkSource(ChunkSource&& o) noexcept
    : fd_(o.fd_), size_(o.size_), chunk_size_(o.chunk_size_), chunk_count_(o.chunk_count_) {
  o.fd_ = -1;
}

ChunkSource& ChunkSource::operator=(ChunkSource&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    chunk_size_ = o.chunk_size_;
    chunk_count_ = o.chunk_count_;
    o.fd_ = -1;
  }
  return *this;
}

ChunkSource::~ChunkSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ChunkSource> open_file_shared(const std::filesystem::path& path, uint64_t size, uint64_t chunk_size,
                                     uint64_t chunk_count) {
  int fd = VORNA_TRY(open_read_shared(path, false));
  return ChunkSource(fd, size, chunk_size, chunk_count);
}

Result<ChunkSource> open_file_shared(const std::filesystem::path& path, const FileManifest& m) {
  if (m.size < 0 || m.chunk_size < 0 || m.chunk_count < 0)
    return fail(ErrorKind::InvalidInput, "negative file geometry in manifest");
  return open_file_shared(path, static_cast<uint64_t>(m.size), static_cast<uint64_t>(m.chunk_size),
                          static_cast<uint64_t>(m.chunk_count));
}

Result<std::vector<uint8_t>> read_chunk_at(const ChunkSource& src, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= src.chunk_count()) return std::vector<uint8_t>{};
  uint64_t i = static_cast<uint64_t>(index);
  uint64_t c = src.chunk_size();
  // A geometry that puts the chunk at or past the end (or past 2^64) has nothing to read.
  if (c != 0 && i > (UINT64_MAX / c)) return std::vector<uint8_t>{};
  uint64_t offset = i * c;
  if (offset >= src.size()) return std::vector<uint8_t>{};
  uint64_t len = std::min(c, src.size() - offset);
  if (len == 0) return std::vector<uint8_t>{};

  std::vector<uint8_t> buf(len);
  uint64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(src.fd(), buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::errno_error(errno));
    }
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "short chunk read");
    got += static_cast<uint64_t>(n);
  }
  return buf;
}

Result<Blake3Hash> hash_partial_file(const Reservations& sink, std::span<const std::string> rel_path,
                                     const FileManifest& manifest, const HashProgress& progress) {
  auto [partial, raw_fd] = VORNA_TRY(open_partial_for_hash(sink, rel_path));
  Fd fd(raw_fd);

  size_t buf_len = kMaxHashBuffer;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0) {
    uint64_t actual = static_cast<uint64_t>(st.st_size);
    if (manifest.size < 0 || actual != static_cast<uint64_t>(manifest.size)) {
      diag::linef("[recv] %s is %llu bytes long, the file should be %lld \xe2\x80\x94 it will fail verification",
                  partial.c_str(), static_cast<unsigned long long>(actual), static_cast<long long>(manifest.size));
    }
    buf_len = static_cast<size_t>(std::clamp<uint64_t>(actual, kMinHashBuffer, kMaxHashBuffer));
  }

  auto buf = std::make_unique_for_overwrite<uint8_t[]>(buf_len);
  crypto::Blake3 h;
  if (auto r = hash_reads(fd.get(), std::span<uint8_t>(buf.get(), buf_len), h, &progress); !r)
    return fail(std::move(r).error());
  return h.finalize();
}

Result<Blake3Hash> hash_partial_file_mapped(const Reservations& sink, std::span<const std::string> rel_path) {
  auto [partial, raw_fd] = VORNA_TRY(open_partial_for_hash(sink, rel_path));
  Fd fd(raw_fd);

  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMinMappedSize) {
    size_t len = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p != MAP_FAILED) {
      ::madvise(p, len, MADV_SEQUENTIAL);
      Blake3Hash out = crypto::blake3(std::span<const uint8_t>(static_cast<const uint8_t*>(p), len));
      ::munmap(p, len);
      return out;
    }
  }
  std::vector<uint8_t> buf(kPlainReadPiece);
  crypto::Blake3 h;
  if (auto r = hash_reads(fd.get(), buf, h, nullptr); !r) return fail(std::move(r).error());
  return h.finalize();
}

}  // namespace vorna::core
