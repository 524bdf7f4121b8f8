// The roots that prove a received file, and the search for chunks that did not read back.
#include <algorithm>

#include "vorna/core/integrity.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/recv/verify.hpp"

namespace vorna::recv {

VerifyOutcome verify_received_file(FolderSink& sink, std::span<const std::string> file,
                                   const core::FileManifest& manifest, transfer::TransferProgress* progress,
                                   const ArrivalCvs* arrival, const platform::FdFile* reader) {
  VerifyOutcome out{Result<core::Hash32>(core::Hash32{}), std::nullopt};
  if (arrival && manifest.chunk_count >= 2) {
    if (auto cvs = arrival->all(); cvs && cvs->size() >= 2) out.arrival_root = core::root_from_cvs(*cvs);
  }
  if (reader) {
    PositionalReader read = [reader](uint64_t offset, std::span<uint8_t> buf) { return reader->read_at(offset, buf); };
    auto r = sink.read_back_root(file, manifest, read);
    if (!r) {
      out.read_back = fail(r.error());
      return out;
    }
    if (*r) {
      if (progress) progress->aux_done = std::max<int64_t>(manifest.size, 0);
      out.read_back = **r;
      return out;
    }
  }
  auto hashed = sink.hash_file(file, manifest, [progress](uint64_t n) {
    if (progress) progress->aux_done = static_cast<int64_t>(n);
  });
  if (!hashed) out.read_back = fail(hashed.error());
  else out.read_back = *hashed;
  return out;
}

std::optional<std::vector<int64_t>> find_damaged_chunks(FolderSink& sink, std::span<const std::string> file,
                                                        const core::FileManifest& manifest,
                                                        std::span<const core::Hash32> cvs) {
  if (manifest.chunk_size <= 0 || manifest.chunk_count < 0 || manifest.size < 0) return std::nullopt;
  if (cvs.size() != static_cast<uint64_t>(manifest.chunk_count)) return std::nullopt;
  const uint64_t chunk_size = static_cast<uint64_t>(manifest.chunk_size);
  const uint64_t count = static_cast<uint64_t>(manifest.chunk_count);
  if (count > 0) {
    const uint64_t before_last = (count - 1) * chunk_size;
    if (static_cast<uint64_t>(manifest.size) < before_last ||
        static_cast<uint64_t>(manifest.size) - before_last > chunk_size)
      return std::nullopt;
  }
  auto partial = sink.reopen_partial(file);
  if (!partial) return std::nullopt;
  std::vector<int64_t> damaged;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(chunk_size, static_cast<uint64_t>(manifest.size))));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = i * chunk_size;
    const uint64_t len = i + 1 < count ? chunk_size : static_cast<uint64_t>(manifest.size) - offset;
    auto got = partial->read_at(offset, std::span<uint8_t>(buf.data(), len));
    if (!got) return std::nullopt;
    if (*got < len) {
      damaged.push_back(static_cast<int64_t>(i));
      continue;
    }
    auto cv = core::chunk_cv(std::span<const uint8_t>(buf.data(), len), i, chunk_size);
    if (!cv || !crypto::ct_equal(*cv, cvs[i])) damaged.push_back(static_cast<int64_t>(i));
  }
  return damaged;
}

std::optional<std::vector<int64_t>> filter_damaged_list(std::optional<std::vector<int64_t>> list,
                                                        int64_t chunk_count) {
  if (!list || list->empty() || static_cast<int64_t>(list->size()) >= chunk_count) return std::nullopt;
  return list;
}

}  // namespace vorna::recv
