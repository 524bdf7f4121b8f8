/*
 * Keeps a record of which chunks of a file have arrived, so that an interrupted transfer can go on
 * where it stopped. Opening a journal takes over a stored JSON sidecar that agrees with the
 * manifest, or else starts with an empty bitmap and a new random key. Marks and clears change the
 * bitmap in memory under state_mu_, and some of them take a numbered copy of it. That copy is
 * written under write_mu_ after state_mu_ is released: temporary file, flush, rename, folder
 * flush. The numbers keep a slow, older copy from replacing a newer one.
 */
#include "vorna/catalog/resume.hpp"

#include <array>
#include <bit>
#include <cstdio>

#include <unistd.h>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/fsdir.hpp"

namespace vorna::catalog {

namespace fs = std::filesystem;
using core::Hash32;

// ---------------------------------------------------------------------------------------------
// Sidecar

void write_hash_field(core::json::Writer& w, std::string_view key, const Hash32& hash) {
  w.key(key).string(core::hash_hex(hash));
}

// The key names must match the table in parse_sidecar, which reads this text back.
std::string sidecar_to_json(const Sidecar& s) {
  core::json::Writer w;
  w.begin_object();
  w.key("name").string(s.name);
  w.key("size").u64(s.size);
  w.key("chunkSize").u64(s.chunk_size);
  w.key("chunkCount").u64(s.chunk_count);
  write_hash_field(w, "rootHash", s.root_hash);
  w.key("haveBitmap").string(base64_encode(s.have_bitmap));
  w.key("macKey").string(base64_encode(s.mac_key));
  write_hash_field(w, "mac", s.mac);
  w.end_object();
  return w.take();
}

Result<Sidecar> parse_sidecar(std::string_view text) {
  // A name's position here is the case number in the switch below, so "rootHash" at 4 goes with
  // case 4. Reordering one means reordering the other.
  static constexpr std::array<std::string_view, 8> keys = {
      "name", "size", "chunkSize", "chunkCount", "rootHash", "haveBitmap", "macKey", "mac"};
  return core::json::read_document(text, [](core::json::Reader& r) -> Result<Sidecar> {
    Sidecar s;
    auto field = [&](size_t i) -> Result<void> {
      auto hash = [&](Hash32& out) -> Result<void> {
        // The offset is taken before the read, so a bad hash is reported at the start of its value
        // and not behind it.
        size_t at = r.value_offset();
        auto t = VORNA_TRY(r.read_string());
        auto h = core::parse_hash_hex(t);
        if (!h) return tl::unexpected(r.error_at(at, h.error().text));
        out = *h;
        return {};
      };
      auto bytes = [&](std::vector<uint8_t>& out) -> Result<void> {
        size_t at = r.value_offset();
        auto t = VORNA_TRY(r.read_string());
        auto b = base64_decode(t);
        if (!b) return tl::unexpected(r.error_at(at, b.error().text));
        out = std::move(*b);
        return {};
      };
      switch (i) {
        case 0: s.name = VORNA_TRY(r.read_string()); return {};
        case 1: s.size = VORNA_TRY(r.read_u64()); return {};
        case 2: s.chunk_size = VORNA_TRY(r.read_u64()); return {};
        case 3: s.chunk_count = VORNA_TRY(r.read_u64()); return {};
        case 4: return hash(s.root_hash);
        case 5: return bytes(s.have_bitmap);
        case 6: return bytes(s.mac_key);
        default: return hash(s.mac);
      }
    };
    VORNA_TRY(r.read_fields(keys, 0xFF, field));
    return s;
  });
}

// The mac covers the bitmap alone. Size, root hash and chunk count are checked against the
// manifest instead, in accepted_sidecar.
Hash32 bitmap_mac(std::span<const uint8_t, kResumeMacKeySize> key, std::span<const uint8_t> bitmap) {
  return crypto::blake3_keyed(key, bitmap);
}

// Number of new marks that may gather before the journal is written. Chunks of a quarter of
// kResumeFlushBytes give 4, unless kResumeMaxThreshold is lower; larger chunks than
// kResumeFlushBytes give 1, where the division would give 0. The inner max keeps a chunk size of
// zero or less from dividing by zero or turning the result negative.
int64_t resume_flush_threshold(int64_t chunk_size) {
  if (chunk_size > kResumeFlushBytes) return 1;
  return std::min<int64_t>(kResumeFlushBytes / std::max<int64_t>(chunk_size, 1), kResumeMaxThreshold);
}

fs::path resume_journal_path(const fs::path& destination) {
  fs::path p = destination;
  // += appends to the file name itself, so the journal lies beside the destination; /= would make
  // it a child of it.
  p += std::string(kResumeSuffix);
  return p;
}
fs::path resume_temp_path(const fs::path& destination) {
  fs::path p = destination;
  p += std::string(kResumeTempSuffix);
  return p;
}

namespace {
// D + "." for the journal D + ".vorna-resume": what a temporary's random letters follow.
std::string fallback_temp_prefix(std::string_view journal_name) {
  // The min keeps the subtraction from wrapping round when the name is shorter than the suffix;
  // the prefix is then just ".".
  return std::string(journal_name.substr(0, journal_name.size() - std::min(journal_name.size(), kResumeSuffix.size()))) + ".";
}
}  // namespace

// The suffix is tested first because the prefix is made by cutting off that many characters,
// whatever they are. A name that is no journal name would yield a prefix belonging to some other
// file.
bool is_fallback_journal_temp(std::string_view journal_name, std::string_view name) {
  return journal_name.ends_with(kResumeSuffix) &&
         platform::FolderFd::is_random_temp_name(name, fallback_temp_prefix(journal_name), kResumeTempSuffix);
}

namespace {
// Largest journal text worth reading: a bitmap of 2^28 chunks in base64 and a long name.
constexpr uint64_t kMaxJournalText = 64ull << 20;
}  // namespace

// Every failure, from a missing file to bad JSON, gives nullopt, so a caller cannot tell them
// apart and treats each as having no journal.
std::optional<Sidecar> read_own_sidecar(const platform::FolderFd& dir, std::string_view name) {
  auto file = dir.open_read(name);
  if (!file) return std::nullopt;
  auto st = file->info();
  // The facts come from the opened file and not from its name, so the file that was checked is the
  // one that is read. The size limit is applied before the buffer is allocated.
  if (!st || !platform::own_single_file(*st) || st->size > kMaxJournalText) return std::nullopt;
  std::string text(static_cast<size_t>(st->size), '\0');
  auto n = file->read_at(0, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!n) return std::nullopt;
  // A file that shrank since info() yields fewer bytes; without the resize the parser would see
  // the zero bytes left at the end.
  text.resize(*n);
  auto s = parse_sidecar(text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<Sidecar> read_own_sidecar(const fs::path& path) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto dir = platform::FolderFd::open(parent, platform::FollowLinks::Yes);
  if (!dir) return std::nullopt;
  return read_own_sidecar(*dir, path.filename().string());
}

std::vector<std::pair<std::string, Error>> remove_fallback_journal_temps(const platform::FolderFd& dir,
                                                                        std::string_view journal_name) {
  std::vector<std::pair<std::string, Error>> failures;
  // Names are gathered first and unlinked afterwards, so the folder does not change while it is
  // being listed.
  std::vector<std::string> names;
  auto listed = dir.for_each_name([&](std::string_view n) {
    if (is_fallback_journal_temp(journal_name, n)) names.emplace_back(n);
  });
  // A failed listing is reported under "." and does not stop the removal of the names found before
  // it.
  if (!listed) failures.emplace_back(".", listed.error());
  for (const auto& n : names) {
    auto st = dir.stat(n);
    // Entries that cannot be examined, have vanished, are not regular files or belong to another
    // user are passed over without being reported as failures.
    if (!st || !*st || !(*st)->is_regular() || (*st)->owner != ::geteuid()) continue;
    if (auto r = dir.unlink(n); !r && r.error().kind != ErrorKind::NotFound) failures.emplace_back(n, r.error());
  }
  return failures;
}

// ---------------------------------------------------------------------------------------------
// Journal

namespace {

// Rounds up to whole bytes: 9 chunks give (9 + 7) / 8 = 2. Zero or a negative count gives 0.
size_t bitmap_len(int64_t chunk_count) {
  return chunk_count > 0 ? static_cast<size_t>((chunk_count + 7) / 8) : 0;
}
// The highest bit comes first: chunk 0 is 0x80 of byte 0, and chunk 10 is 0x80 >> 2 = 0x20 of byte
// 1. The caller must keep i within the bitmap, and the code that sets and clears bits uses the
// same order.
bool bit_set(const std::vector<uint8_t>& b, int64_t i) {
  return (b[static_cast<size_t>(i / 8)] & (0x80u >> (i % 8))) != 0;
}

Error os_error(const Error& e, const fs::path& p) { return e.context("resume journal " + p.string()); }

// Removes `name` in the folder; false when nothing was there. `shown` names it in errors.
Result<bool> remove_if_present(const platform::FolderFd& dir, const std::string& name, const fs::path& shown) {
  auto removed = dir.unlink(name);
  if (removed) return true;
  if (removed.error().kind == ErrorKind::NotFound) return false;
  return tl::unexpected(os_error(removed.error(), shown));
}

// The stored journal `name` in the folder when it passes every check against the manifest.
std::optional<Sidecar> accepted_sidecar(const platform::FolderFd& dir, const std::string& name,
                                        const core::FileManifest& m) {
  auto s = read_own_sidecar(dir, name);
  if (!s) return std::nullopt;
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned
  // number.
  if (m.size < 0 || s->size != static_cast<uint64_t>(m.size)) return std::nullopt;
  if (!crypto::ct_equal(s->root_hash, m.root_hash)) return std::nullopt;
  // Size and root hash already agree here, so the same content was cut into a different number of
  // chunks. The stored bit numbers would then stand for other byte ranges.
  if (s->chunk_count != static_cast<uint64_t>(m.chunk_count)) {
    diag::linef("[receiver] stale resume journal for %s: journaled at %llu chunks, this attempt's "
                "manifest has %lld (%lld-byte chunks) — restarting the file from zero",
                core::sanitize_peer_text(m.name, 255).c_str(), static_cast<unsigned long long>(s->chunk_count),
                static_cast<long long>(m.chunk_count), static_cast<long long>(m.chunk_size));
    return std::nullopt;
  }
  const size_t want = bitmap_len(m.chunk_count);
  // An empty bitmap is accepted and means that nothing is marked. Otherwise the spare bits of the
  // last byte must be zero: with 10 chunks, bits 10 to 15. Opening counts marks over whole bytes,
  // so a stray bit would make the count too high.
  if (!s->have_bitmap.empty()) {
    if (s->have_bitmap.size() != want) return std::nullopt;
    for (int64_t i = m.chunk_count; i < static_cast<int64_t>(want * 8); ++i)
      if (bit_set(s->have_bitmap, i)) return std::nullopt;
  }
  // This must come before the span below, whose fixed length requires exactly that many bytes.
  if (s->mac_key.size() != kResumeMacKeySize) return std::nullopt;
  auto mac = bitmap_mac(std::span<const uint8_t, kResumeMacKeySize>(s->mac_key.data(), kResumeMacKeySize),
                        s->have_bitmap);
  if (!crypto::ct_equal(mac, s->mac)) return std::nullopt;
  return std::move(*s);
}

// Writes the text to a temporary file in the folder (`tmp`, or another name when that one is
// held by a link or another user's file), flushes it to the disk, renames it over `name` and
// flushes the folder. `path` and `tmp_path` name the two in errors.
Result<void> replace_synced(const platform::FolderFd& dir, const std::string& name, const std::string& tmp,
                            const fs::path& path, const fs::path& tmp_path, std::string_view text) {
  auto temp = dir.create_temp(tmp, fallback_temp_prefix(name), kResumeTempSuffix);
  if (!temp) return tl::unexpected(os_error(temp.error(), tmp_path));
  // create_temp may have settled on a name other than `tmp`, so errors show the one really used.
  const fs::path shown = tmp_path.parent_path() / temp->name;
  auto fail_with = [&](Error e) -> Result<void> {
    temp->file = platform::FdFile();
    (void)dir.unlink(temp->name);
    return tl::unexpected(std::move(e));
  };
  if (auto w = temp->file.write_at(0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !w) {
    if (w.error().kind == ErrorKind::WriteZero)
      return fail_with(Error(ErrorKind::WriteZero, "failed to write whole buffer"));
    return fail_with(os_error(w.error(), shown));
  }
  // The contents must be on the disk before the rename. Otherwise a crash could leave the
  // journal's name pointing at an incomplete file, with the previous journal gone.
  if (auto r = temp->file.sync(); !r) return fail_with(os_error(r.error(), shown));
  if (auto r = temp->file.close(); !r) return fail_with(os_error(r.error(), shown));
  if (auto r = dir.rename(temp->name, dir, name, platform::Replace::Yes); !r)
    return fail_with(r.error().context("resume journal " + path.string()));
  // The temporary name no longer exists at this point, so fail_with and its unlink are not used.
  // The error becomes Interrupted and keeps only the text of the cause.
  if (auto r = dir.sync(); !r)  // renamed; only the folder flush failed
    return tl::unexpected(Error(ErrorKind::Interrupted, r.error().text).context("resume journal " + path.string()));
  return {};
}

}  // namespace

// Members are built in the order the class declares them, not the order listed here. leaf_ must
// precede path_, which moves init.path away, and manifest_ must precede threshold_, which reads
// it.
ResumeJournal::ResumeJournal(Init init)
    : folder_(std::move(init.folder)),
      leaf_(init.path.filename().string()),
      path_(std::move(init.path)),
      manifest_(std::move(init.manifest)),
      mac_key_(std::move(init.mac_key)),
      memory_only_(init.memory_only),
      threshold_(init.memory_only ? kResumeMaxThreshold : resume_flush_threshold(manifest_.chunk_size)),
      clock_(std::move(init.clock)),
      bitmap_(std::move(init.bitmap)),
      marked_(init.marked) {
  last_write_ = now();
}

std::chrono::steady_clock::time_point ResumeJournal::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller holds state_mu_. The copy holds the whole bitmap and not just the changes, so a later
// snapshot also carries the marks of an earlier one whose write failed. pending_ counts from here
// on, even while the write is still under way.
ResumeJournal::Snapshot ResumeJournal::take_snapshot_locked() {
  pending_ = 0;
  last_write_ = now();
  written_since_open_ = true;
  return Snapshot{bitmap_, ++snapshot_seq_};
}

Result<ResumeJournalPtr> open_resume_journal_at(const fs::path& destination, const core::FileManifest& m,
                                                JournalClock clock) {
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  auto dir = platform::FolderFd::open(parent, platform::FollowLinks::Yes);
  if (!dir) return tl::unexpected(os_error(dir.error(), resume_journal_path(destination)));
  return open_resume_journal_in(std::make_shared<const platform::FolderFd>(std::move(*dir)), destination, m,
                                std::move(clock));
}

Result<ResumeJournalPtr> open_resume_journal_in(std::shared_ptr<const platform::FolderFd> folder,
                                                const fs::path& destination, const core::FileManifest& m,
                                                JournalClock clock) {
  if (m.chunk_count > core::kMaxChunkCount)
    return fail(ErrorKind::InvalidInput, "resume: chunk count out of range");
  if (!folder || !folder->is_open()) return fail(ErrorKind::InvalidInput, "resume: no folder for the journal");
  const fs::path path = resume_journal_path(destination);
  const std::string name = path.filename().string();
  ResumeJournal::Init init;
  init.path = path;
  init.manifest = m;
  init.clock = std::move(clock);
  init.bitmap.assign(bitmap_len(m.chunk_count), 0);

  // With fewer than two chunks there is no partial progress to record. A journal left from before
  // is removed, and the new one gets neither folder nor key, which is why writing and removing
  // return early for it.
  if (m.chunk_count < 2) {
    VORNA_TRY(remove_if_present(*folder, name, path));
    init.memory_only = true;
    return std::make_shared<ResumeJournal>(std::move(init));
  }

  // Whatever else holds the journal's name (another user's file, a link, a second name, a
  // folder) is never read or written through: it goes, and when it cannot (a folder others may
  // write to) the file is received without a journal on the disk.
  if (auto st = folder->stat(name); st && *st && !platform::own_single_file(**st)) {
    if (auto r = folder->unlink(name); !r && r.error().kind != ErrorKind::NotFound) {
      diag::linef("[recv] %s is not this user's own file and cannot be removed (%s): receiving without resume",
                  path.c_str(), r.error().text.c_str());
      init.memory_only = true;
      return std::make_shared<ResumeJournal>(std::move(init));
    }
  }

  // A journal without its partial file would claim chunks whose bytes do not exist, so it is
  // dropped before accepted_sidecar can take it over. A failed stat counts as no partial file.
  const std::string partial = core::destination_partial_path(destination).filename().string();
  if (auto st = folder->stat(partial); !st || !*st) {
    if (VORNA_TRY(remove_if_present(*folder, name, path)))
      diag::linef("[recv] dropped a resume journal that had no partial file: %s", path.c_str());
  }

  if (auto s = accepted_sidecar(*folder, name, m)) {
    // Copied into the zeroed bitmap instead of replacing it: the stored one may be empty, and
    // init.bitmap must keep its full length for later marks.
    std::copy(s->have_bitmap.begin(), s->have_bitmap.end(), init.bitmap.begin());
    int64_t marked = 0;
    for (uint8_t b : init.bitmap) marked += std::popcount(b);
    init.marked = marked;
    init.mac_key = std::move(s->mac_key);
  } else {
    init.mac_key.resize(kResumeMacKeySize);
    crypto::random_bytes(init.mac_key);
  }
  // Moved last, because the checks above still use the folder.
  init.folder = std::move(folder);
  return std::make_shared<ResumeJournal>(std::move(init));
}

Result<void> ResumeJournal::write_locked_seq(std::span<const uint8_t> bitmap, uint64_t seq) {
  if (memory_only_) return {};
  std::lock_guard lock(write_mu_);
  // An older snapshot that lost the race to the write lock would bring back marks that were
  // cleared since; the newer state is already on the disk.
  if (seq != 0 && seq <= written_seq_) return {};
  // The hook runs before the new marks reach the disk, and its failure leaves the stored journal
  // as it was. It is called with write_mu_ held, so it must not write this journal or set another
  // hook.
  if (durability_hook_) VORNA_TRY(durability_hook_());
  Sidecar s;
  s.name = manifest_.name;
  s.size = static_cast<uint64_t>(manifest_.size);
  s.chunk_size = static_cast<uint64_t>(manifest_.chunk_size);
  s.chunk_count = static_cast<uint64_t>(manifest_.chunk_count);
  s.root_hash = manifest_.root_hash;
  s.have_bitmap.assign(bitmap.begin(), bitmap.end());
  s.mac_key = mac_key_;
  s.mac = bitmap_mac(std::span<const uint8_t, kResumeMacKeySize>(mac_key_.data(), kResumeMacKeySize), bitmap);
  fs::path tmp = path_;
  tmp += ".tmp";
  const std::string tmp_name = leaf_ + ".tmp";
  VORNA_TRY(replace_synced(*folder_, leaf_, tmp_name, path_, tmp, sidecar_to_json(s)));
  if (seq != 0) written_seq_ = seq;
  return {};
}

// Waits for a write in progress, so the hook is not exchanged while it is being called.
void ResumeJournal::set_durability_hook(std::function<Result<void>()> hook) {
  std::lock_guard lock(write_mu_);
  durability_hook_ = std::move(hook);
}

Result<void> write_resume_journal(ResumeJournal& j, std::span<const uint8_t> bitmap) {
  // Number 0 stands outside the snapshot order: the given bitmap is written whatever came before,
  // and neither j.bitmap_ nor written_seq_ changes.
  return j.write_locked_seq(bitmap, 0);
}

Result<void> remove_resume_journal(const ResumeJournal& j) {
  if (j.memory_only_ || !j.folder_) return {};
  VORNA_TRY(remove_if_present(*j.folder_, j.leaf_, j.path_));
  // What an earlier write cut short left goes too; one that cannot is no failure of the file.
  // Writes take random names only while the plain temporary name is held, so the folder is
  // listed only then.
  const std::string plain_tmp =
      j.leaf_.substr(0, j.leaf_.size() - std::min(j.leaf_.size(), kResumeSuffix.size())) + std::string(kResumeTempSuffix);
  if (auto st = j.folder_->stat(plain_tmp); st && *st) (void)remove_fallback_journal_temps(*j.folder_, j.leaf_);
  return {};
}

Result<void> mark_chunk_received(ResumeJournal& j, int64_t index) {
  ResumeJournal::Snapshot snap;
  {
    std::lock_guard lock(j.state_mu_);
    if (index < 0 || index >= j.manifest_.chunk_count)
      return fail(ErrorKind::InvalidInput, "resume: mark index out of range");
    uint8_t& byte = j.bitmap_[static_cast<size_t>(index / 8)];
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (index % 8));
    // A repeated chunk changes no counter and causes no write, which keeps marked_ equal to the
    // number of set bits.
    if (byte & bit) return {};
    byte |= bit;
    ++j.marked_;
    ++j.pending_;
    // The first mark after opening is written at once. After that, with a threshold of 4, three
    // marks stay in memory and the fourth is written, or an earlier one if kResumeFlushInterval
    // has passed. The time is looked at only when a mark arrives, so the last few marks may need
    // journal_flush.
    if (j.written_since_open_ && j.pending_ < j.threshold_ && j.now() - j.last_write_ < kResumeFlushInterval)
      return {};
    snap = j.take_snapshot_locked();
  }
  // state_mu_ is free again here, so other threads can mark and query chunks during the slow disk
  // write.
  return j.write_locked_seq(snap.bitmap, snap.seq);
}

bool journal_has_chunk(const ResumeJournal& j, int64_t index) {
  std::lock_guard lock(j.state_mu_);
  // An index out of range is simply not present; the range tests must stay ahead of bit_set, which
  // does not check.
  return index >= 0 && index < j.manifest_.chunk_count && bit_set(j.bitmap_, index);
}

int64_t journal_chunks_present(const ResumeJournal& j) {
  std::lock_guard lock(j.state_mu_);
  return j.marked_;
}

bool journal_is_complete(const ResumeJournal& j) {
  std::lock_guard lock(j.state_mu_);
  return j.marked_ == j.manifest_.chunk_count;
}

int64_t journal_bytes_present(const ResumeJournal& j) {
  std::lock_guard lock(j.state_mu_);
  const auto& m = j.manifest_;
  if (j.marked_ <= 0 || m.chunk_count <= 0) return 0;
  // The product is taken in 128 bits because it may not fit into 64.
  __int128 v = __int128(j.marked_) * m.chunk_size;
  // The last chunk may be short. With size 250 and three chunks of 100, chunks 0 and 2 count as
  // 200, less 300 - 250 = 50, which gives 150.
  if (bit_set(j.bitmap_, m.chunk_count - 1)) v -= __int128(m.chunk_count) * m.chunk_size - m.size;
  const int64_t hi = std::max<int64_t>(m.size, 0);
  if (v < 0) return 0;
  if (v > hi) return hi;
  return static_cast<int64_t>(v);
}

std::optional<std::vector<uint8_t>> journal_bitmap(const ResumeJournal& j) {
  std::lock_guard lock(j.state_mu_);
  // No marks gives nullopt instead of a bitmap of zeros.
  if (j.marked_ == 0) return std::nullopt;
  return j.bitmap_;
}

Result<void> journal_flush(ResumeJournal& j) {
  ResumeJournal::Snapshot snap;
  {
    std::lock_guard lock(j.state_mu_);
    // Taken without looking at pending_, so a flush writes even when nothing has changed.
    snap = j.take_snapshot_locked();
  }
  return j.write_locked_seq(snap.bitmap, snap.seq);
}

Result<void> journal_clear_chunks(ResumeJournal& j, std::span<const int64_t> indices) {
  ResumeJournal::Snapshot snap;
  {
    std::lock_guard lock(j.state_mu_);
    for (int64_t i : indices) {
      if (i < 0 || i >= j.manifest_.chunk_count) continue;
      uint8_t& byte = j.bitmap_[static_cast<size_t>(i / 8)];
      const uint8_t bit = static_cast<uint8_t>(0x80u >> (i % 8));
      // Skipping bits that are already clear keeps an index listed twice from lowering marked_
      // twice.
      if (!(byte & bit)) continue;
      byte &= static_cast<uint8_t>(~bit);
      --j.marked_;
    }
    // A clear does not wait for the threshold as a mark does. A lost mark only costs receiving a
    // chunk again, while a stale one on the disk would make a resumed transfer skip a chunk it
    // needs.
    snap = j.take_snapshot_locked();
  }
  return j.write_locked_seq(snap.bitmap, snap.seq);
}

// ---------------------------------------------------------------------------------------------
// Receiver switches and errors

bool parse_fsync_setting(std::optional<std::string_view> value) {
  // Flushing is on unless it is switched off by one of the listed words in any letter case: "OFF"
  // becomes "off" and gives false, while an unknown word such as "maybe" gives true.
  if (!value) return true;
  std::string v(*value);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(v == "0" || v == "no" || v == "off" || v == "never" || v == "false");
}

bool fsync_enabled() {
  // The environment is read on the first call only; later changes to the variable have no effect
  // in this process.
  static const bool on = [] {
    auto v = env_get("VORNA_FSYNC");
    return v ? parse_fsync_setting(*v) : parse_fsync_setting(std::nullopt);
  }();
  return on;
}

core::ProtoError flush_failed_error(const Error& cause) {
  // Only the text of the cause is passed on; its kind gives way to kIoError.
  return core::proto_error(core::codes::kIoError, "the receiver could not flush the file (" + cause.text + ")");
}

}  // namespace vorna::catalog
