#include "vorna/send/offered_view.hpp"

#include <algorithm>

#include "vorna/wire/frame.hpp"

namespace vorna::send {

void OfferedView::reset(std::vector<core::FileManifest> files) {
  std::lock_guard lk(mu_);
  copy_ = {};
  copy_.files = std::move(files);
  seq_ = 0;
}

void OfferedView::apply(const catalog::CatalogUpdate& update) {
  std::lock_guard lk(mu_);
  if (const auto* d = std::get_if<core::CatalogDelta>(&update)) {
    if (!catalog::check_catalog_delta(*d, copy_.files.size(), seq_)) return;
    Earlier e;
    e.size = copy_.files.size();
    for (const auto& op : d->ops) e.steps.push_back(Step{op.at, op.remove, op.files.size()});
    earlier_.push_back(std::move(e));
    if (earlier_.size() > kKeptEarlier) earlier_.pop_front();
  } else {
    earlier_.clear();  // a whole catalog: no place maps onto it
  }
  catalog::update_catalog_copy(copy_, seq_, update);
}

std::optional<core::FileManifest> OfferedView::held_file(uint64_t index) const {
  std::lock_guard lk(mu_);
  if (index < copy_.files.size()) return copy_.files[index];
  for (size_t g = earlier_.size(); g-- > 0;) {
    if (index >= earlier_[g].size) continue;
    uint64_t p = index;
    for (size_t k = g; k < earlier_.size(); ++k) {
      for (const Step& st : earlier_[k].steps) {
        if (p < st.at) continue;
        if (p < st.at + st.remove) return std::nullopt;
        p = p - st.remove + st.added;
      }
    }
    if (p < copy_.files.size()) return copy_.files[p];
    return std::nullopt;
  }
  return std::nullopt;
}

size_t OfferedView::known_size() const {
  std::lock_guard lk(mu_);
  size_t n = copy_.files.size();
  for (const auto& e : earlier_) n = std::max(n, e.size);
  return n;
}

std::optional<core::FileManifest> OfferedView::file(uint64_t index) const {
  std::lock_guard lk(mu_);
  if (index >= copy_.files.size()) return std::nullopt;
  return copy_.files[index];
}

size_t OfferedView::size() const {
  std::lock_guard lk(mu_);
  return copy_.files.size();
}

namespace {

bool names_match(const catalog::CatalogEntry& e, const core::FileManifest& held) {
  if (const auto* h = std::get_if<catalog::HashedEntry>(&e))
    return h->manifest.rel_path == held.rel_path && h->manifest.name == held.name;
  const auto& p = std::get<catalog::PendingEntry>(e);
  return p.rel_path == held.rel_path && p.name == held.name;
}

// Entries only move down, by as many as were taken out before them: the hint first, then
// below it nearest first, then above, so serving a run after a removal stays cheap.
std::optional<size_t> position_among(const std::vector<catalog::CatalogEntry>& entries, const core::FileManifest& held,
                                     uint64_t hint) {
  const size_t n = entries.size();
  if (hint < n && names_match(entries[hint], held)) return hint;
  for (size_t p = std::min<uint64_t>(hint, n); p-- > 0;)
    if (names_match(entries[p], held)) return p;
  for (size_t p = hint + 1; p < n; ++p)
    if (names_match(entries[p], held)) return p;
  return std::nullopt;
}

}  // namespace

catalog::EntryLocator live_locator(core::FileManifest held, uint64_t hint) {
  return [held = std::move(held), hint](const std::vector<catalog::CatalogEntry>& entries) {
    return position_among(entries, held, hint);
  };
}

namespace {

// Cuts the bytes written into frames and hands the catalog ones to the view before they go
// out, so the view never lags what the receiver can have read. A partial write is offered
// again from its unwritten part, which was already taken. Once a frame cannot be read the
// rest of the stream is passed on unread.
class MirrorWrite final : public rt::AsyncWrite {
 public:
  MirrorWrite(std::unique_ptr<rt::AsyncWrite> inner, std::shared_ptr<OfferedView> view)
      : inner_(std::move(inner)), view_(std::move(view)) {}

  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    if (!broken_ && ahead_ < buf.size()) take(buf.subspan(ahead_));
    auto n = co_await inner_->write_some(buf);
    ahead_ = n ? buf.size() - std::min(*n, buf.size()) : 0;
    co_return n;
  }
  rt::Task<Result<void>> flush() override { return inner_->flush(); }
  rt::Task<Result<void>> shutdown() override { return inner_->shutdown(); }

 private:
  void take(std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (!broken_ && pending_.size() - at >= wire::kFrameHeaderSize) {
      std::span<const uint8_t, wire::kFrameHeaderSize> head(pending_.data() + at, wire::kFrameHeaderSize);
      auto h = wire::parse_frame_header(head);
      if (!h) {
        broken_ = true;
        break;
      }
      if (pending_.size() - at - wire::kFrameHeaderSize < h->length) break;
      std::span<const uint8_t> body(pending_.data() + at + wire::kFrameHeaderSize, h->length);
      at += wire::kFrameHeaderSize + h->length;
      wire::ControlFrame f;
      if (h->type == static_cast<uint8_t>(wire::FrameType::Packed)) {
        auto inner = wire::unpack_packed_body(body);
        if (!inner) {
          broken_ = true;
          break;
        }
        f = std::move(*inner);
      } else {
        f.type = static_cast<wire::FrameType>(h->type);
        f.payload.assign(body.begin(), body.end());
      }
      auto u = reader_.take(f);
      if (!u) {
        broken_ = true;
        break;
      }
      if (*u) view_->apply(**u);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
    if (broken_) pending_.clear();
  }

  std::unique_ptr<rt::AsyncWrite> inner_;
  std::shared_ptr<OfferedView> view_;
  catalog::CatalogStreamReader reader_;
  std::vector<uint8_t> pending_;
  size_t ahead_ = 0;  // bytes at the start of the next write already taken
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<rt::AsyncWrite> mirror_into(std::unique_ptr<rt::AsyncWrite> inner, std::shared_ptr<OfferedView> view) {
  return std::make_unique<MirrorWrite>(std::move(inner), std::move(view));
}

}  // namespace vorna::send
