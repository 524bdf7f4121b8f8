// The local-folder flavour of the object-store client.
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <system_error>

#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/object_store.hpp"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using platform::FollowLinks;

// Maps object keys onto files under one root folder, so a key like "a/b.txt" is the file b.txt in
// the subfolder a. Keys go through path_of, which turns them into paths or refuses them, and the
// file work then runs in lambdas handed to rt::spawn_blocking while the coroutine awaits the
// result. Writes go to a temporary file next to the target and are renamed into place, either in
// one step by put or over several calls through LocalWriter. Folders exist only to hold files:
// they are made on demand before a write or rename, and pruned when a delete or rename empties
// them.
constexpr size_t kReadBlock = 1 << 20;

// A listed file's size and modification time (Unix seconds).
std::pair<uint64_t, int64_t> facts_of(const fs::directory_entry& e, std::error_code& ec) {
  const uint64_t size = e.file_size(ec);
  // The epoch of file_clock is up to the implementation, so the time is converted to the system
  // clock before seconds are counted from it.
  const auto sys = std::chrono::file_clock::to_sys(e.last_write_time(ec));
  return {size, std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count()};
}

// A view only: the string must outlive the span and stay unmodified while it is in use.
std::span<const uint8_t> bytes_in(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Holds no state but the root path, so its methods are const. The lambdas capture a plain this, so
// the store must stay alive until a returned task has finished.
class LocalStore final : public ObjectStore {
 public:
  explicit LocalStore(fs::path root) : root_(std::move(root)) {}

  // Reports size but leaves the modification time unset, unlike list and first_object. A folder at
  // that path counts as NotFound, the same as a failed lookup.
  rt::Task<Result<ObjectMeta>> head(std::string key) const override {
    auto fn = [this, key = std::move(key)]() -> Result<ObjectMeta> {
      auto path = path_of(key);
      if (!path) return fail(path.error());
      auto info = platform::file_info(*path, FollowLinks::Yes);
      if (!info || !info->is_regular()) return fail(ErrorKind::NotFound, "head " + key + ": not found");
      ObjectMeta m;
      m.key = key;
      m.size = info->size;
      return m;
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  // Reads the whole object, or the requested part, into one string; get_stream is the way to avoid
  // holding it all in memory.
  rt::Task<Result<std::string>> get(std::string key, std::optional<s3::ByteRange> range) const override {
    auto fn = [this, key = std::move(key), range]() -> Result<std::string> {
      auto path = path_of(key);
      if (!path) return fail(path.error());
      auto in = platform::File::open_read(*path, FollowLinks::Yes);
      // and_then carries a failed open over into info, so the single check below covers both steps
      // and *in is valid after it.
      auto info = in.and_then([](const platform::File& f) { return f.info(); });
      if (!info || !info->is_regular()) return fail(ErrorKind::NotFound, "get " + key + ": not found");
      const uint64_t size = info->size;
      uint64_t start = 0, end = size;  // end exclusive
      if (range) {
        // A range must start inside the object, so any range on an empty object fails. Its end is
        // inclusive and may run past the last byte.
        if (range->start >= size || range->end < range->start)
          return fail("get " + key + ": range " + std::to_string(range->start) + "-" + std::to_string(range->end) +
                      " outside " + std::to_string(size) + " bytes");
        start = range->start;
        // Turns the inclusive end into an exclusive one and clips it: for a 10-byte object, range
        // 4-20 gives end = min(21, 10) = 10, so 6 bytes are returned.
        end = std::min<uint64_t>(range->end + 1, size);
      }
      std::string out(end - start, '\0');
      auto got = in->read_at(start, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
      if (!got || *got != out.size()) return fail("get " + key + ": short read");
      return out;
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  // Opens the file once, then alternates between reading a block and awaiting take, so the next
  // block is not read until take has accepted the last one. An empty object succeeds without take
  // being called.
  rt::Task<Result<void>> get_stream(std::string key, TakeBlock take) const override {
    // The key is copied here, not moved as in the other methods, because the read errors further
    // down still need it.
    auto open = [this, key]() -> Result<std::shared_ptr<platform::File>> {
      auto path = path_of(key);
      if (!path) return fail(path.error());
      auto in = platform::File::open_read(*path, FollowLinks::Yes);
      auto info = in.and_then([](const platform::File& f) { return f.info(); });
      if (!info || !info->is_regular()) return fail(ErrorKind::NotFound, "get " + key + ": not found");
      // Shared ownership lets each read lambda keep the open file alive for itself.
      return std::make_shared<platform::File>(std::move(*in));
    };
    auto file = co_await rt::spawn_blocking(std::move(open));
    if (!file) co_return fail(file.error());
    for (uint64_t at = 0;;) {
      auto read = [f = *file, at]() -> Result<std::vector<uint8_t>> {
        std::vector<uint8_t> block(kReadBlock);
        auto got = f->read_at(at, block);
        if (!got) return fail(got.error());
        // A read may return less than a full block; the block is cut to what arrived so that its
        // size can drive the offset.
        block.resize(*got);
        return block;
      };
      auto block = co_await rt::spawn_blocking(std::move(read));
      if (!block) co_return fail("get " + key + ": " + block.error().message());
      // An empty read marks the end of the file and is the only successful way out of the loop.
      if (block->empty()) co_return Result<void>{};
      // Must come before the block is moved into take, since its size can't be relied on
      // afterwards.
      at += block->size();
      if (auto t = co_await take(std::move(*block)); !t) co_return fail(t.error());
    }
  }

  rt::Task<Result<void>> put(std::string key, std::string bytes) const override {
    auto fn = [this, key = std::move(key), bytes = std::move(bytes)]() -> Result<void> {
      auto path = path_of(key);
      if (!path) return fail(path.error());
      std::error_code ec;
      // The temporary file is created in this folder too, so the folder has to exist before
      // anything is written.
      fs::create_directories(path->parent_path(), ec);
      if (ec) return fail("put " + key + ": " + ec.message());
      // Written under a temporary name, so a reader never sees half an object.
      const fs::path tmp = path->parent_path() / (".vorna-put-" + std::to_string(std::random_device{}()) + ".tmp");
      if (auto r = platform::replace_file(*path, tmp, bytes_in(bytes), 0666, platform::SyncToDisk::No); !r)
        return fail("put " + key + ": " + r.error().text);
      return {};
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  // Walks the whole tree under the root, then filters by prefix. The prefix is matched as plain
  // text, so "ab" also matches "abc/d".
  rt::Task<Result<Listing>> list(std::string prefix, bool delimited) const override {
    auto fn = [this, prefix = std::move(prefix), delimited]() -> Result<Listing> {
      // Directory iteration has no fixed order; the map makes the objects come out sorted by key.
      std::map<std::string, std::pair<uint64_t, int64_t>> files;
      std::vector<std::string> dirs;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root_).generic_string();
        if (it->is_directory(ec)) {
          dirs.push_back(rel + "/");
        } else if (it->is_regular_file(ec)) {
          files[rel] = facts_of(*it, ec);
        }
      }
      if (ec) return fail("list " + prefix + ": " + ec.message());
      Listing out;
      std::vector<std::string> prefixes;
      for (const auto& [key, facts] : files) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        // The search starts after the prefix. With prefix "a/" and delimited set, "a/x" has no
        // further slash and is listed as an object, while "a/b/c.txt" is folded into the prefix
        // "a/b/".
        const size_t slash = key.find('/', prefix.size());
        if (delimited && slash != std::string::npos)
          prefixes.push_back(key.substr(0, slash + 1));
        else
          out.objects.push_back(ObjectMeta{key, facts.first, std::nullopt, facts.second, std::nullopt});
      }
      // An empty folder still shows as a prefix.
      if (delimited)
        for (const auto& d : dirs)
          if (d.size() > prefix.size() && d.compare(0, prefix.size(), prefix) == 0 &&
              d.find('/', prefix.size()) == d.size() - 1)
            prefixes.push_back(d);
      std::sort(prefixes.begin(), prefixes.end());
      // Several files in one folder yield the same prefix, and the folder itself adds it again;
      // unique only drops neighbours, hence the sort first.
      prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
      out.prefixes = std::move(prefixes);
      return out;
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  // Finds the smallest matching key, or an empty optional if there is none. The walk can't stop at
  // the first match because files arrive in no fixed order.
  rt::Task<Result<std::optional<ObjectMeta>>> first_object(std::string prefix) const override {
    auto fn = [this, prefix = std::move(prefix)]() -> Result<std::optional<ObjectMeta>> {
      // Only the folder the prefix reaches into is walked.
      fs::path dir = root_;
      if (const size_t slash = prefix.rfind('/'); slash != std::string::npos) {
        auto d = path_of(std::string_view(prefix).substr(0, slash));
        if (!d) return std::optional<ObjectMeta>();  // no key lies in such a folder
        dir = *d;
      }
      std::optional<ObjectMeta> best;
      std::error_code ec;
      // A missing folder means no match, not an error.
      if (!fs::is_directory(dir, ec)) return best;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string rel = it->path().lexically_relative(root_).generic_string();
        // Keys that can't beat the current best are skipped before their size and time are read.
        if (rel.compare(0, prefix.size(), prefix) != 0 || (best && rel >= best->key)) continue;
        const auto [size, modified] = facts_of(*it, ec);
        best = ObjectMeta{std::move(rel), size, std::nullopt, modified, std::nullopt};
      }
      if (ec) return fail("list " + prefix + ": " + ec.message());
      return best;
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  // Deleting a key that isn't there succeeds, and its parent folders are still pruned.
  rt::Task<Result<void>> remove(std::string key) const override {
    auto fn = [this, key = std::move(key)]() -> Result<void> {
      auto path = path_of(key);
      if (!path) return fail(path.error());
      std::error_code ec;
      if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return fail("delete " + key + ": " + ec.message());
      prune(path->parent_path());
      return {};
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  rt::Task<Result<void>> rename(std::string from, std::string to) const override {
    auto fn = [this, from = std::move(from), to = std::move(to)]() -> Result<void> {
      auto a = path_of(from);
      if (!a) return fail(a.error());
      auto b = path_of(to);
      if (!b) return fail(b.error());
      auto info = platform::file_info(*a, FollowLinks::Yes);
      if (!info || !info->is_regular()) return fail(ErrorKind::NotFound, "rename " + from + ": not found");
      std::error_code ec;
      fs::create_directories(b->parent_path(), ec);
      if (ec) return fail("rename " + from + " to " + to + ": " + ec.message());
      if (auto r = platform::rename_replacing(*a, *b); !r)
        return fail("rename " + from + " to " + to + ": " + r.error().text);
      // Must follow the move, as the old folder can only be empty once the file has left it.
      prune(a->parent_path());
      return {};
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

  Result<std::unique_ptr<MultipartWriter>> multipart(std::string key, uint64_t) const override;

  // The file of a key; ".", ".." and empty segments are refused so no key leaves the root.
  Result<fs::path> path_of(std::string_view key) const {
    fs::path out = root_;
    std::string_view rest = key;
    while (true) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      // Also refuses an empty key, a leading or trailing slash and "a//b", since each yields an
      // empty segment. A backslash is a separator on Windows, and a NUL would end the path early
      // in system calls.
      if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "key '" + std::string(key) + "' does not name a file in the folder");
      out /= fs::path(std::string(seg));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return out;
  }

  // Folders left empty by a delete or rename go too, up to the root.
  void prune(fs::path dir) const {
    std::error_code ec;
    // Stops at the first folder that still has content or can't be read. The length test ends the
    // climb even if dir never compares equal to root_.
    while (dir != root_ && dir.string().size() > root_.string().size() && fs::is_empty(dir, ec) && !ec) {
      fs::remove(dir, ec);
      dir = dir.parent_path();
    }
  }

  fs::path root_;
};

// Appends to a hidden file beside the target and moves it into place when finished.
class LocalWriter final : public MultipartWriter {
 public:
  LocalWriter(fs::path target, platform::File file, fs::path tmp, std::string key)
      : target_(std::move(target)), file_(std::move(file)), tmp_(std::move(tmp)), key_(std::move(key)) {}
  ~LocalWriter() override {
    if (!done_) (void)platform::remove_file(tmp_);
  }
  // Parts are appended in the order the writes run, so each write should be awaited before the
  // next begins. The unnamed number is not used.
  rt::Task<Result<void>> write(std::string bytes, unsigned) override {
    auto fn = [this, bytes = std::move(bytes)]() -> Result<void> {
      if (!file_.write(bytes_in(bytes))) return fail("put " + key_ + ": write failed");
      return {};
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }
  rt::Task<Result<void>> finish() override {
    auto fn = [this]() -> Result<void> {
      // Closing comes first, so a failure reported there leaves the target untouched.
      if (!file_.close()) return fail("put " + key_ + ": write failed");
      if (auto r = platform::rename_replacing(tmp_, target_); !r) return fail("put " + key_ + ": " + r.error().text);
      // Set only after the rename succeeds; until then the destructor deletes the temporary file,
      // which also cleans up an abandoned or failed upload.
      done_ = true;
      return {};
    };
    co_return co_await rt::spawn_blocking(std::move(fn));
  }

 private:
  fs::path target_;
  platform::File file_;
  fs::path tmp_;
  std::string key_;
  bool done_ = false;
};

// Defined after LocalWriter because it constructs one. The target is not touched here; it changes
// only when finish renames the temporary file.
Result<std::unique_ptr<MultipartWriter>> LocalStore::multipart(std::string key, uint64_t) const {
  auto path = path_of(key);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("put " + key + ": " + ec.message());
  fs::path tmp = path->parent_path() / (".vorna-put-" + std::to_string(std::random_device{}()) + ".tmp");
  auto file = platform::File::create(tmp, {.mode = 0666, .truncate = true, .follow = FollowLinks::Yes});
  if (!file) return fail("put " + key + ": cannot create " + tmp.string());
  return std::unique_ptr<MultipartWriter>(
      std::make_unique<LocalWriter>(*path, std::move(*file), std::move(tmp), std::move(key)));
}

}  // namespace

Result<std::shared_ptr<const ObjectStore>> local_object_store(const fs::path& root) {
  std::error_code ec;
  // Needs an existing path and resolves it to an absolute one without links, so later changes of
  // the working directory don't move the root.
  fs::path canon = fs::canonical(root, ec);
  if (ec) return fail("open folder " + root.string() + ": " + ec.message());
  if (!fs::is_directory(canon, ec)) return fail("open folder " + root.string() + ": not a folder");
  return std::shared_ptr<const ObjectStore>(std::make_shared<LocalStore>(std::move(canon)));
}

}  // namespace vorna::storage
