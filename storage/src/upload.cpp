#include "vorna/storage/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "vorna/rt/runtime.hpp"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

// The object-store client's location of a text key: one leading and one trailing "/" dropped.
std::string location_of(std::string key) {
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

rt::Task<Result<void>> storage_upload(StorageClient client, fs::path local, std::string key, s3::Progress progress) {
  if (client.kind == StorageKind::S3 && !client.interfaces.empty()) {
    auto counters = iface_counters(client);
    co_return co_await s3::s3_upload_multipart(client.profile, client.secret, client.interfaces, std::move(counters),
                                               local, key, client.parallel, progress);
  }
  if (!client.store) co_return fail("this storage has no upload path in this build");
  const std::string loc = location_of(std::move(key));
  std::error_code ec;
  const uint64_t size = fs::file_size(local, ec);
  if (ec) co_return fail("open " + local.string() + ": " + ec.message());
  if (size <= kSingleUploadLimit) {
    auto read = [local, size] { return s3::read_part(local, 0, size); };
    auto bytes = co_await rt::spawn_blocking(std::move(read));
    if (!bytes) co_return fail("read " + local.string() + ": " + bytes.error().message());
    auto put = co_await client.store->put(loc, std::move(*bytes));
    if (!put) co_return fail(put.error());
    if (progress) progress(size, size);
    co_return Result<void>{};
  }
  auto writer = client.store->multipart(loc, kWriterPartSize);
  if (!writer) co_return fail(writer.error());
  auto fd = std::make_shared<Fd>();
  fd->fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0) co_return fail("open " + local.string() + ": " + std::strerror(errno));
  uint64_t done = 0;
  for (;;) {
    auto read = [fd]() -> Result<std::string> {
      std::string buf(kUploadReadBuffer, '\0');
      for (;;) {
        const ssize_t n = ::read(fd->fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
    };
    auto bytes = co_await rt::spawn_blocking(std::move(read));
    if (!bytes) co_return fail("read " + local.string() + ": " + bytes.error().message());
    if (bytes->empty()) break;
    const uint64_t n = bytes->size();
    auto w = co_await (*writer)->write(std::move(*bytes), client.parallel);
    if (!w) co_return fail(w.error());
    done += n;
    if (progress) progress(done, size);
  }
  auto fin = co_await (*writer)->finish();
  if (!fin) co_return fail(fin.error());
  if (progress) progress(size, size);
  co_return Result<void>{};
}

}  // namespace vorna::storage
