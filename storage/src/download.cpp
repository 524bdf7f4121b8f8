/*
 * Downloads one object into a partial file, checks it and moves it into place. storage_download
 * runs the sequence: create the partial file, fill it by one of three routes (S3 ranges over
 * chosen interfaces, the generic store, or Google Drive), verify it, then publish. Each route also
 * yields DownloadFacts, the size and checksums that verify_download compares with the file on
 * disk. File writes, verification and publishing in storage_download go to blocking threads, and
 * those jobs own what they use because the awaiting task may be dropped first.
 */
#include "vorna/storage/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/download.hpp"
#include "vorna/crypto/md5.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/blocking.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/s3/sign.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Part sizes to try when an ETag tells only the number of parts. An object uploaded with another
// size is reported as unconfirmed, not as damaged.
constexpr uint64_t kCandidateMiB[] = {5, 8, 10, 15, 16, 20, 25, 32, 50, 64, 100, 128, 256, 512};

// Strict parsing that allows a single leading plus; an empty string, a lone plus or another
// character gives no value.
std::optional<uint64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. The largest value ends in 5: with that digit the
    // bound is 1844674407370955161 and passes, with a 6 it drops by one and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Header values with other bytes are treated as absent by the callers. Bytes from 0x80 up fail
// whether char is signed or not.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_hex32(std::string_view s) {
  // The cast matters because isxdigit is undefined for negative values.
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The partial file, created (or truncated) and left open for writing.
Result<platform::File> create_partial(const fs::path& partial, std::optional<uint64_t> size) {
  std::error_code ec;
  if (partial.has_parent_path()) {
    fs::create_directories(partial.parent_path(), ec);
    if (ec) return fail("create " + partial.parent_path().string() + ": " + ec.message());
  }
  platform::CreateOptions o;
  o.truncate = true;
  o.mode = 0644;
  auto f = platform::File::create(partial, o);
  if (!f) return fail("create " + partial.string() + ": " + f.error().message());
  // Setting the full length at once lets ranges land in any order. It also means that the file's
  // length no longer shows whether everything arrived, so fetch_range has to check each body.
  if (size)
    if (auto t = f->truncate(*size); !t) return fail("allocate " + partial.string() + ": " + t.error().message());
  return std::move(*f);
}

// Carries the index on failure as well, so the receiver can find the task's handle and the range's
// length.
struct RangeDone {
  uint64_t index = 0;
  Result<void> result;
};

// Runs as its own task, hence the arguments by value. Failures of the request or the write are
// reported through the channel like successes, because the loop in s3_download_ranged waits for a
// message from a running range.
rt::Task<void> fetch_range(http::Client http, Profile p, std::string secret, std::string key, fs::path partial,
                           uint64_t index, uint64_t size, rt::Sender<RangeDone> out) {
  // The end is inclusive, and the last range is cut to the object: with a size of two ranges plus
  // one byte, index 2 starts and ends at the same offset. The size must not be 0, or the
  // subtraction would wrap; the caller returns before that.
  const uint64_t start = index * kRangeSize, end = std::min(start + kRangeSize, size) - 1;
  const std::string label = "get range " + std::to_string(start) + "-" + std::to_string(end);
  s3::QueryPairs no_query;
  const s3::ByteRange range{start, end};
  auto r = co_await s3::s3_request(http, p, secret, http::Method::Get, key, std::move(no_query),
                                   std::string(s3::kEmptyBodySha256), range);
  Result<void> res;
  if (!r) {
    res = fail(r.error());
  } else if (r->status < 200 || r->status > 299) {
    res = fail(label + ": " + http::status_text(r->status));
  } else if (r->body_error) {
    res = fail("read range body: " + *r->body_error);
  } else if (r->body.size() != end - start + 1) {
    // Any 2xx status passes the test above, so this length is what rejects a server that ignored
    // the range and sent a larger object, as well as a short body.
    res = fail(label + ": " + std::to_string(r->body.size()) + " of " + std::to_string(end - start + 1) +
               " bytes arrived");
  } else {
    // The job owns the path and the bytes, so a write already running does not depend on this
    // coroutine's frame.
    auto write = [partial, start, body = std::move(r->body)] { return write_range_at(partial, start, body); };
    auto w = co_await rt::spawn_blocking(std::move(write));
    if (!w) res = fail("write range at " + std::to_string(start) + ": " + w.error().message());
  }
  RangeDone d{index, std::move(res)};
  co_await out.send(std::move(d));
}

}  // namespace

Result<void> write_range_at(const fs::path& path, uint64_t offset, std::string_view bytes) {
  // Left at the defaults, unlike in create_partial, which asks for truncation: that would wipe the
  // ranges already written. Each call opens its own handle and writes at an explicit offset, so
  // parallel writers share no file position.
  platform::CreateOptions o;
  auto f = platform::File::create(path, o);
  if (!f) return fail(f.error().message());
  if (auto w = f->write_at(offset, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); !w)
    return fail(w.error().message());
  // The result is checked because a write error may surface only when the file is closed.
  if (auto c = f->close(); !c) return fail(c.error().message());
  return {};
}

rt::Task<Result<DownloadFacts>> s3_download_ranged(StorageClient client, std::string key, fs::path partial,
                                                   s3::Counters counters, s3::Progress progress) {
  auto clients = s3::bound_clients(client.interfaces);
  if (!clients) co_return fail(clients.error());
  s3::QueryPairs no_query;
  // The first interface's client asks for the size and the ETag; the ranges are spread over all
  // clients further down.
  auto head = co_await s3::s3_request(clients->front(), client.profile, client.secret, http::Method::Head, key, std::move(no_query),
                                      std::string(s3::kEmptyBodySha256));
  if (!head) co_return fail(head.error());
  if (head->status < 200 || head->status > 299) co_return fail("head " + key + ": " + http::status_text(head->status));
  DownloadFacts facts;
  auto len = head->header("content-length");
  if (len && printable(*len)) facts.size = decimal(utf8::trim_space(*len));
  // Without a size the object could only be saved as an empty file.
  if (!facts.size) co_return fail("head " + key + ": no object size in the reply");
  if (auto tag = head->header("etag"); tag && printable(*tag)) facts.etag = std::string(*tag);
  const uint64_t size = *facts.size;
  auto made = create_partial(partial, size);
  if (!made) co_return fail(made.error());
  // Closed again at once, since write_range_at opens the file by path for each range.
  if (auto c = made->close(); !c) co_return fail("create " + partial.string() + ": " + c.error().message());
  // An empty object has no range to fetch, and the partial file is already complete.
  if (size == 0) {
    if (progress) progress(0, 0);
    co_return facts;
  }
  // Rounds up without adding to the size first, which could overflow near the top of the type.
  const uint64_t n = size / kRangeSize + (size % kRangeSize ? 1 : 0);
  const unsigned limit = std::max(client.parallel, 1u);
  const size_t c = clients->size();
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<RangeDone>();
  std::map<uint64_t, rt::JoinHandle<void>> running;  // dropping a handle abandons its range
  uint64_t next = 0, done = 0;
  // Keeps up to limit ranges under way: fill the free places, wait for one message, take that task
  // out, repeat. Ranges finish in any order, which is fine because each writes at its own offset.
  while (next < n || !running.empty()) {
    while (next < n && running.size() < limit) {
      // Ranges go round the clients in turn: with three, ranges 0, 3 and 6 use the first. The
      // counter below is picked by the same remainder, so the bytes are credited to the interface
      // that fetched them.
      auto t = fetch_range((*clients)[next % c], client.profile, client.secret, key, partial, next, size, tx);
      running.emplace(next, rt::spawn(ex, std::move(t)));
      ++next;
    }
    auto got = co_await rx.recv();
    if (!got) co_return fail("download ranges: the range tasks ended");
    running.erase(got->index);
    // Leaving here destroys the map, and with it the handles of the ranges still running.
    if (!got->result) co_return fail(got->result.error());
    const uint64_t start = got->index * kRangeSize, length = std::min(start + kRangeSize, size) - start;
    done += length;
    // The list may be shorter than the number of clients, in which case the bytes go uncounted.
    if (got->index % c < counters.size()) counters[got->index % c]->fetch_add(length);
    if (progress) progress(done, size);
  }
  if (progress) progress(size, size);
  co_return facts;
}

// Lists the part sizes that would cut length into exactly this many parts. 100 MiB in 7 parts fits
// both 15 and 16 MiB, so both have to be hashed; 20 MiB in 3 parts fits 8 MiB alone.
std::vector<uint64_t> multipart_candidates(uint64_t length, uint64_t parts) {
  // A single part is the whole object, whatever size the uploader had set. The minimum of 1 keeps
  // a zero part size away from PartHasher, whose update would make no progress with it.
  if (parts == 1) return {std::max<uint64_t>(length, 1)};
  std::vector<uint64_t> out;
  for (uint64_t mib : kCandidateMiB) {
    const uint64_t s = mib * kMiB;
    if (length / s + (length % s ? 1 : 0) == parts) out.push_back(s);
  }
  return out;
}

namespace {

// The running MD5 of a multipart ETag's parts for one candidate part size.
class PartHasher {
 public:
  explicit PartHasher(uint64_t size) : part_size(size) {}

  // Cuts the data at part borders, so a block may end inside a part or span several. With a part
  // size of 4, ten bytes become pieces of 4, 4 and 2: two parts are closed and in_part is 2.
  void update(std::span<const uint8_t> data) {
    while (!data.empty()) {
      // in_part is below part_size at this point, because a full part is closed at once; so n is
      // at least 1 and the loop ends.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), part_size - in_part));
      part.update(data.first(n));
      in_part += n;
      data = data.subspan(n);
      if (in_part == part_size) close_part();
    }
  }
  // The ETag's digits this candidate gives: the MD5 of its part digests end to end.
  std::string finish() {
    // Closes a shorter last part. When the data ended exactly on a border nothing is open, and no
    // digest of an empty part is added.
    if (in_part > 0) close_part();
    return to_hex(crypto::md5(digests));
  }

 private:
  void close_part() {
    const auto d = part.finish();
    // Appends the 16 raw bytes and not their hex form, since the ETag is an MD5 over the binary
    // digests.
    digests.append(reinterpret_cast<const char*>(d.data()), d.size());
    in_part = 0;
  }

  uint64_t part_size;
  uint64_t in_part = 0;
  crypto::Md5 part;  // starts over at each finish
  std::string digests;
};

}  // namespace

// False means that a checksum matched. True means that the length was the only confirmation,
// because no usable checksum was given or an ETag did not match. A wrong length or a mismatch with
// a declared MD5 is an error.
Result<bool> verify_download(const DownloadFacts& facts, const fs::path& partial) {
  std::error_code ec;
  const uint64_t length = fs::file_size(partial, ec);
  if (ec) return fail("read back " + partial.string() + ": " + ec.message());
  if (facts.size && *facts.size != length)
    return fail("download: " + std::to_string(length) + " bytes arrived of the object's " + std::to_string(*facts.size) +
                " — nothing was saved");

  std::optional<std::string> declared;
  if (facts.md5) {
    std::string m = lower(utf8::trim_space(*facts.md5));
    // A value of another length cannot be a hex MD5 and is ignored.
    if (m.size() == 32) declared = std::move(m);
  }
  std::optional<std::string> plain;      // a plain-MD5 ETag
  std::optional<std::string> multi;      // the digits of a multipart ETag
  std::vector<uint64_t> candidates;
  if (facts.etag) {
    std::string_view t = utf8::trim_space(*facts.etag);
    // Drops the weak marker first, so that the quotes behind it can be removed as well.
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    // Tells two forms apart: 32 hex digits are taken as a plain MD5, and 32 hex digits followed by
    // a dash and a number, say -7, as a multipart tag of 7 parts. Other tags leave both values
    // empty.
    const size_t dash = t.find('-');
    if (dash == std::string_view::npos) {
      if (is_hex32(t)) plain = lower(t);
    } else if (dash == 32 && is_hex32(t.substr(0, 32))) {
      auto p = decimal(t.substr(33));
      if (p && *p != 0) {
        multi = lower(t.substr(0, 32));
        candidates = multipart_candidates(length, *p);
      }
    }
  }
  const bool whole = declared || plain;
  // With nothing to compare, the file is not read at all.
  if (!whole && candidates.empty()) return true;

  // One pass over the file feeds the whole-file MD5 and every candidate part size.
  std::optional<crypto::Md5> file_md5;
  // A declared MD5 decides by itself, so the part hashers are not created when there is one.
  if (whole) file_md5.emplace();
  std::vector<std::unique_ptr<PartHasher>> parts;
  if (!declared)
    for (uint64_t part_size : candidates) parts.push_back(std::make_unique<PartHasher>(part_size));
  auto in = platform::File::open_read(partial, platform::FollowLinks::Yes);
  if (!in) return fail("read back " + partial.string() + ": " + in.error().message());
  std::vector<uint8_t> block(kMiB);
  for (uint64_t at = 0;;) {
    auto got = in->read_at(at, block);
    if (!got) return fail("read back " + partial.string() + ": " + got.error().message());
    // Zero bytes read marks the end of the file; shorter reads before that are fine, since the
    // hashers take blocks of any length.
    if (*got == 0) break;
    at += *got;
    const std::span<const uint8_t> data(block.data(), *got);
    if (file_md5) file_md5->update(data);
    for (auto& p : parts) p->update(data);
  }
  if (declared) {
    if (to_hex(file_md5->finish()) == *declared) return false;
    // A declared MD5 is the storage's own statement about the content, so a mismatch fails the
    // download, while an ETag that differs does not.
    return fail(std::string(kChecksumMismatch));
  }
  // An ETag that is not the content's MD5 (server-side encryption, say) leaves the length as
  // the only check.
  if (plain) return to_hex(file_md5->finish()) != *plain;
  // One matching candidate is enough. If none matches, the part size may simply not be in the
  // list, so the result is unconfirmed and not an error.
  for (auto& p : parts)
    if (p->finish() == *multi) return false;
  return true;
}

rt::Task<Result<bool>> storage_download(StorageClient client, std::string key, fs::path target, s3::Progress progress,
                                        core::RenameHooks hooks) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) co_return fail("create " + target.parent_path().string() + ": " + ec.message());
  }
  // Made fresh here, never a file or link someone else left at the name; the roads below
  // write into this file.
  auto made = core::create_partial_download(target);
  if (!made) co_return fail("create " + core::partial_download_path(target).string() + ": " + made.error().message());
  // Covers the early returns below; the guard gives the file up at keep, once verification has
  // passed.
  core::TempFileGuard guard(made->path);
  const fs::path partial = guard.path();
  DownloadFacts facts;
  // Only S3 with chosen interfaces takes this route. S3 without them goes through the store like
  // the other backends.
  if (client.kind == StorageKind::S3 && !client.interfaces.empty()) {
    auto counters = iface_counters(client);
    auto r = co_await s3_download_ranged(client, key, partial, std::move(counters), progress);
    if (!r) co_return fail(r.error());
    facts = std::move(*r);
  } else if (client.store) {
    auto meta = co_await client.store->head(key);
    if (!meta) co_return fail(meta.error());
    facts.size = meta->size;
    facts.etag = meta->etag;
    facts.md5 = meta->md5;
    // Shared with the write jobs, which may outlive an aborted download.
    auto out = std::make_shared<platform::File>(std::move(made->file));
    const uint64_t size = meta->size;
    // Both the write offset and the progress figure. append reads it before its write and raises
    // it afterwards, so the calls must be awaited one after another.
    uint64_t written = 0;
    // Appends the bytes (kept by `owner` until written) at the end of what is written.
    auto append = [&](std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) -> rt::Task<Result<void>> {
      // Copies the offset and the owner into the job, so the bytes stay valid even if the download
      // is dropped during the write.
      auto job = [out, at = written, owner, bytes]() { return out->write_at(at, bytes); };
      auto w = co_await rt::spawn_blocking(std::move(job));
      if (!w) co_return fail("write " + partial.string() + ": " + w.error().message());
      written += bytes.size();
      if (progress) progress(written, size);
      co_return Result<void>{};
    };
    // An object of a single range, or a client limited to one request, gains nothing from ranges
    // and is streamed.
    if (size > kRangeSize && client.parallel >= 2) {
      // Ranges fetched a window at a time and written in order.
      const uint64_t n = size / kRangeSize + (size % kRangeSize ? 1 : 0);
      // The next window starts when the last one is fully written, which bounds memory to about
      // parallel times kRangeSize.
      for (uint64_t first = 0; first < n; first += client.parallel) {
        std::vector<rt::JoinHandle<Result<std::string>>> window;
        auto ex = co_await boost::asio::this_coro::executor;
        for (uint64_t i = first; i < std::min<uint64_t>(n, first + client.parallel); ++i) {
          const uint64_t start = i * kRangeSize, end = std::min(start + kRangeSize, size) - 1;
          const s3::ByteRange range{start, end};
          window.push_back(rt::spawn(ex, client.store->get(key, range)));
        }
        // Joined in index order, not in order of completion, because append continues where the
        // last write ended. A range that came back short would leave the file short, which
        // verify_download detects by its length.
        for (auto& h : window) {
          auto got = co_await h.join();
          if (!got) co_return fail(got.error());
          if (!*got) co_return fail(got->error());
          auto bytes = std::make_shared<const std::string>(std::move(**got));
          const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
          if (auto w = co_await append(bytes, view); !w) co_return fail(w.error());
        }
      }
    } else {
      // One stream, written block by block as it comes.
      TakeBlock take = [&](std::vector<uint8_t> block) -> rt::Task<Result<void>> {
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(block));
        co_return co_await append(bytes, *bytes);
      };
      auto got = co_await client.store->get_stream(key, std::move(take));
      if (!got) co_return fail(got.error());
    }
    // The close must succeed before verify_download opens the file by path and reads it back.
    auto flush = [out]() { return out->close(); };
    auto f = co_await rt::spawn_blocking(std::move(flush));
    if (!f) co_return fail("flush " + partial.string() + ": " + f.error().message());
  } else if (client.drive) {
    // An empty function is replaced by one that does nothing, so the Drive code receives something
    // it can call.
    gdrive::Progress p = progress ? gdrive::Progress(progress) : [](uint64_t, uint64_t) {};
    auto r = co_await gdrive::drive_download(*client.drive, key, partial.string(), std::move(p), client.parallel);
    if (!r) co_return fail(r.error());
    facts.size = r->size;
    facts.etag = r->etag;
    facts.md5 = r->md5;
  } else {
    co_return fail("this storage has no download path in this build");
  }
  // Copies the facts and the path, since the job runs on another thread and may outlast this
  // coroutine.
  auto check = [facts, partial] { return verify_download(facts, partial); };
  auto verdict = co_await rt::spawn_blocking_caught("verify task", std::move(check));
  if (!verdict) co_return fail(verdict.error());
  // From here the file is kept whatever happens: moved into place, or left where the error
  // says. The job owns the guard, so aborting this task while it runs leaves it whole.
  guard.keep();
  // Mutable because the guard inside the closure is passed on to be changed.
  auto publish = [temp = std::move(guard), target, hooks = std::move(hooks)]() mutable {
    return core::publish_download(temp, target, hooks);
  };
  auto moved = co_await rt::spawn_blocking_caught("publish", std::move(publish));
  if (!moved) co_return fail(moved.error());
  // Passes on verify_download's answer: true tells the caller that the file was saved with its
  // length as the only check.
  co_return *verdict;
}

// Reads the whole object through get_stream and keeps only the byte count. The closure refers to a
// local, which holds because the stream is awaited before this returns.
rt::Task<Result<uint64_t>> ObjectStore::get_count(std::string key) const {
  uint64_t count = 0;
  TakeBlock take = [&count](std::vector<uint8_t> block) -> rt::Task<Result<void>> {
    count += block.size();
    co_return Result<void>{};
  };
  auto r = co_await get_stream(std::move(key), std::move(take));
  if (!r) co_return fail(r.error());
  co_return count;
}

}  // namespace vorna::storage
