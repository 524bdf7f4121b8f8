#include "vorna/core/reserved_destination.hpp"

namespace vorna::core {

void Reservations::reserve(std::string key, Reservation r) {
  std::lock_guard lock(mu_);
  by_key_.insert_or_assign(std::move(key), std::move(r));
}

std::optional<Reservation> Reservations::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

void Reservations::clear() {
  std::lock_guard lock(mu_);
  by_key_.clear();
}

std::string relative_key(std::span<const std::string> components) {
  std::string key;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) key += '/';
    key += components[i];
  }
  return key;
}

Result<std::filesystem::path> reserved_destination(const Reservations& sink,
                                                   std::span<const std::string> components) {
  auto r = sink.find(relative_key(components));
  if (!r) return fail(ErrorKind::Other, "destination was not reserved");
  return std::filesystem::path(r->destination);
}

std::filesystem::path destination_partial_path(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  p += kDestinationPartialSuffix;
  return p;
}

}  // namespace vorna::core
