/*
 * Sends one local file to a storage by the first route that fits the client: multipart over chosen
 * interfaces, a drive upload, or the object store. In the store route a small file is read whole
 * and put in one request, while a larger one is read in turns and fed to a multipart writer that
 * must be finished at the end. File reads there run on blocking threads, and progress is reported
 * as bytes done and total.
 */
#include "vorna/storage/upload.hpp"

#include <span>
#include <system_error>

#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

// The object-store client's location of a text key: one leading and one trailing "/" dropped.
std::string location_of(std::string key) {
  // At most one slash goes from each end: "//a/" becomes "/a", and "/" becomes empty, which the
  // second test allows for.
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

rt::Task<Result<void>> storage_upload(StorageClient client, fs::path local, std::string key, s3::Progress progress) {
  if (client.kind == StorageKind::S3 && !client.interfaces.empty()) {
    auto counters = iface_counters(client);
    co_return co_await s3::s3_upload_multipart(client.profile, client.secret, client.interfaces, std::move(counters),
                                               local, key, client.parallel, progress);
  }
  if (client.drive) {
    // An empty callback is replaced by one that does nothing, so the drive code always gets
    // something callable.
    gdrive::Progress p = progress ? gdrive::Progress(progress) : [](uint64_t, uint64_t) {};
    co_return co_await gdrive::drive_upload_file(*client.drive, local.string(), location_of(std::move(key)), std::move(p));
  }
  if (!client.store) co_return fail("this storage has no upload path in this build");
  const std::string loc = location_of(std::move(key));
  std::error_code ec;
  const uint64_t size = fs::file_size(local, ec);
  if (ec) co_return fail("open " + local.string() + ": " + ec.message());
  // The limit itself still counts as small. Empty files also come this way, so the loop below is
  // not needed for them.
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
  auto opened = platform::File::open_read(local, platform::FollowLinks::Yes);
  if (!opened) co_return fail("open " + local.string() + ": " + opened.error().text);
  // Each read closure shares this one open file, and so continues from where the previous read
  // stopped.
  auto file = std::make_shared<platform::File>(std::move(*opened));
  uint64_t done = 0;
  for (;;) {
    auto read = [file]() -> Result<std::string> {
      std::string buf(kUploadReadBuffer, '\0');
      auto n = file->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (!n) return fail(n.error().text);
      // A short read is normal and just gives a smaller block; a block of zero bytes marks the end
      // of the file.
      buf.resize(*n);
      return buf;
    };
    auto bytes = co_await rt::spawn_blocking(std::move(read));
    if (!bytes) co_return fail("read " + local.string() + ": " + bytes.error().message());
    if (bytes->empty()) break;
    // Taken before the move, which leaves `bytes` without its content.
    const uint64_t n = bytes->size();
    auto w = co_await (*writer)->write(std::move(*bytes), client.parallel);
    if (!w) co_return fail(w.error());
    done += n;
    if (progress) progress(done, size);
  }
  // The upload counts as done only if this succeeds, hence the final progress report after it.
  auto fin = co_await (*writer)->finish();
  if (!fin) co_return fail(fin.error());
  if (progress) progress(size, size);
  co_return Result<void>{};
}

}  // namespace vorna::storage
