#include "vorna/recv/intake.hpp"

#include <algorithm>
#include <limits>

#include "test_hooks.hpp"

namespace vorna::recv {

rt::Task<void> FailureSlot::replace(core::ProtoError e) {
  auto hold = co_await mu_.lock();
  value_ = std::move(e);
}

rt::Task<bool> FailureSlot::store_if_empty(core::ProtoError e) {
  auto hold = co_await mu_.lock();
  if (value_) co_return false;
  value_ = std::move(e);
  co_return true;
}

rt::Task<std::optional<core::ProtoError>> FailureSlot::peek() {
  auto hold = co_await mu_.lock();
  co_return value_;
}

rt::Task<std::optional<core::ProtoError>> FailureSlot::take() {
  auto hold = co_await mu_.lock();
  co_return std::exchange(value_, std::nullopt);
}

std::optional<core::Hash32> ArrivalCvs::get(size_t index) const {
  std::lock_guard lk(mu_);
  if (index >= cvs_.size()) return std::nullopt;
  return cvs_[index];
}

bool ArrivalCvs::set(size_t index, const core::Hash32& cv) {
  std::lock_guard lk(mu_);
  if (index >= cvs_.size() || cvs_[index]) return false;
  cvs_[index] = cv;
  return true;
}

std::optional<std::vector<core::Hash32>> ArrivalCvs::all() const {
  std::lock_guard lk(mu_);
  std::vector<core::Hash32> out;
  out.reserve(cvs_.size());
  for (const auto& c : cvs_) {
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

ChunkClaim& ChunkClaim::operator=(ChunkClaim&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    index_ = o.index_;
  }
  return *this;
}

void ChunkClaim::release() {
  if (auto* o = std::exchange(owner_, nullptr)) o->release(index_);
}

std::optional<ChunkClaim> TakenChunks::claim(uint64_t index, const catalog::ResumeJournal* journal) {
  std::lock_guard lk(mu_);
  if (taken_.count(index)) return std::nullopt;
  if (journal && index <= uint64_t(std::numeric_limits<int64_t>::max()) &&
      catalog::journal_has_chunk(*journal, int64_t(index)))
    return std::nullopt;
  taken_.insert(index);
  return ChunkClaim(this, index);
}

bool TakenChunks::taken(uint64_t index) const {
  std::lock_guard lk(mu_);
  return taken_.count(index) != 0;
}

void TakenChunks::release(uint64_t index) {
  std::lock_guard lk(mu_);
  taken_.erase(index);
}

uint64_t parse_stop_after_chunks(std::optional<std::string_view> value) {
  return value ? plus_decimal_value(*value).value_or(0) : 0;
}

FileIntakePtr make_file_intake(std::shared_ptr<platform::FdFile> partial, core::FileManifest manifest, bool with_cvs) {
  auto f = std::make_shared<FileIntake>();
  f->partial = std::move(partial);
  f->manifest = std::move(manifest);
  if (with_cvs && f->manifest.chunk_count > 0) f->arrival_cvs = std::make_unique<ArrivalCvs>(size_t(f->manifest.chunk_count));
  f->stop_after_chunks = recv_test_hooks().stop_after_chunks;
  // One buffer per running reader at most; a small file's buffers are as small as it is.
  const int64_t cap = std::clamp<int64_t>(std::min(f->manifest.chunk_size, f->manifest.size), 1, int64_t(64) << 20);
  const int64_t cs = f->manifest.chunk_size > 0 ? f->manifest.chunk_size : 1;
  const size_t keep = size_t(2 * std::clamp<int64_t>((int64_t(256) << 20) / cs, 1, 32));
  f->buffers = transfer::ChunkPool::create(size_t(cap), keep);
  return f;
}

}  // namespace vorna::recv
