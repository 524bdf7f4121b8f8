#include "vorna/nat/ice_link.hpp"

#include <utility>

#include "race.hpp"

namespace vorna::nat {
namespace {

Error failed_error() { return Error(ErrorKind::ConnectionAborted, std::string(kIceFailedText)); }

Result<size_t> as_link_result(Result<size_t> r) {
  if (r) return r;
  return fail(ErrorKind::Other, r.error().text);
}

}  // namespace

IceFailureFlag make_ice_failure_flag() { return std::make_shared<rt::Watch<bool>>(false); }

IceAgent::StateHandler ice_failed_handler(IceFailureFlag flag) {
  return [flag = std::move(flag)](IceState s) {
    if (s == IceState::Failed) flag->set(true);
  };
}

IceLink::IceLink(std::shared_ptr<IceConnection> conn, std::optional<rt::WatchReceiver<bool>> failed,
                 SharedIceAgent keep)
    : conn_(std::move(conn)), failed_(std::move(failed)), keep_(std::move(keep)) {}

std::optional<Result<size_t>> IceLink::try_recv(std::span<uint8_t> buf) {
  if (failed_ && failed_->get()) return fail(failed_error());
  if (auto r = conn_->try_recv(buf)) return as_link_result(std::move(*r));
  return std::nullopt;
}

rt::Task<Result<size_t>> IceLink::recv(std::span<uint8_t> buf) {
  if (!failed_) co_return as_link_result(co_await conn_->recv(buf));
  rt::WatchReceiver<bool> view = *failed_;
  if (view.get()) co_return fail(failed_error());
  // What is already waiting needs no race with the flag.
  if (auto r = conn_->try_recv(buf)) co_return as_link_result(std::move(*r));
  auto out = co_await detail::race(conn_->recv(buf), detail::flag_set(std::move(view)));
  if ((out.second && *out.second) || !out.first) co_return fail(failed_error());
  co_return as_link_result(std::move(*out.first));
}

rt::Task<Result<size_t>> IceLink::send(std::span<const uint8_t> datagram) {
  if (failed_ && failed_->get()) co_return fail(failed_error());
  co_return as_link_result(co_await conn_->send(datagram));
}

std::optional<Result<void>> IceLink::send_now(std::span<const uint8_t> contents, size_t segment_size) {
  if (failed_ && failed_->get()) return fail(failed_error());
  auto r = conn_->send_now(contents, segment_size);
  if (r && !*r) return fail(ErrorKind::Other, r->error().text);
  return r;
}

}  // namespace vorna::nat
