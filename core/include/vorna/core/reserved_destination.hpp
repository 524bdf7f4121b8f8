#pragma once
// The record of destinations that a destination sink has reserved for the files of a
// transfer, keyed by each file's relative key (its path components joined with "/").
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::core {

// The suffix of the partial file beside a reserved destination.
inline constexpr std::string_view kDestinationPartialSuffix = ".vorna";

struct Reservation {
  std::string destination;  // the final destination path
  std::string id;           // the reservation id
};

// Reservations of one sink, behind the sink's lock.
class Reservations {
 public:
  // Records (or replaces) the reservation of a relative key.
  void reserve(std::string key, Reservation r);
  std::optional<Reservation> find(std::string_view key) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reservation, std::less<>> by_key_;
};

// The components joined with "/".
std::string relative_key(std::span<const std::string> components);

// A copy of the destination reserved for the file, or an error of kind Other
// "destination was not reserved".
Result<std::filesystem::path> reserved_destination(const Reservations& sink,
                                                   std::span<const std::string> components);

// The destination path followed by ".vorna".
std::filesystem::path destination_partial_path(const std::filesystem::path& destination);

}  // namespace vorna::core
