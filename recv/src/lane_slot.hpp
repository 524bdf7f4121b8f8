#pragma once
// The small-file lane of one request walk: made on the first lane file, its settled files
// booked as the walk goes on and once more after the saver has been drained.
#include <functional>
#include <memory>

#include "vorna/base/result.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::recv {

class LaneSlot {
 public:
  using Book = std::function<Result<void>(const SettledFile&)>;
  // `on` false: there is never a lane; `slot` and `make` are used only when on.
  LaneSlot(bool on, std::unique_ptr<LaneContext>* slot, const std::function<std::unique_ptr<LaneContext>()>* make,
           Book book)
      : on_(on), slot_(slot), make_(make), book_(std::move(book)) {}

  // The lane once made; null before the first lane file and when the lane is off.
  LaneContext* get() const { return on_ && *slot_ ? slot_->get() : nullptr; }
  // The lane, made now when there is none yet; only when on.
  LaneContext& open() {
    if (!*slot_) *slot_ = (*make_)();
    return **slot_;
  }
  // Books one settled file.
  Result<void> book(const SettledFile& s) { return book_(s); }
  // Books every file the saver has settled so far; the first booking failure ends it.
  Result<void> collect() {
    if (!get()) return Result<void>{};
    while (auto s = get()->try_settled_file())
      if (auto r = book_(*s); !r) return r;
    return Result<void>{};
  }
  // Waits for every file in the saver and books its outcome.
  rt::Task<Result<void>> drain() {
    if (!get()) co_return Result<void>{};
    auto d = co_await get()->drain_file_saver();
    if (!d) co_return d;
    co_return collect();
  }
  // The failure of a lane hand-over as this walk's error.
  static tl::unexpected<Error> failure(const LaneError& e) { return fail(e.text.empty() ? e.message : e.text); }

 private:
  bool on_;
  std::unique_ptr<LaneContext>* slot_;
  const std::function<std::unique_ptr<LaneContext>()>* make_;
  Book book_;
};

}  // namespace vorna::recv
