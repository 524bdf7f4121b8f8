#pragma once
// The contacts' identity-key pins in "tag_pins.json" of the profile folder: trust on first use,
// each accepted key pinned under the canonical tag, the whole file read and rewritten by every
// operation (sealed like every profile file).
//
// Pins are written one at a time: a process-wide lock and the file's profile write lock are held
// from the read to the rename, each write through a temporary name of its own. A file whose
// content cannot be read is never overwritten: it is kept aside under "tag_pins.json.bad" (a
// number added when that name is taken), its readable pins are kept and the user is told. The
// file never lives in a folder that other users may write: without a profile folder, or with
// VORNA_TAG_PINS_PATH in such a folder, the pins live in memory only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/app/runners/pins.hpp"
#include "vorna/base/result.hpp"
#include "vorna/core/profilecrypt.hpp"

namespace vorna::app {

inline constexpr std::string_view kTagPinsPathVar = "VORNA_TAG_PINS_PATH";
inline constexpr std::string_view kTagPinsName = "tag_pins.json";

struct Pin {
  std::string pubkey;
  bool verified = false;
  int64_t first_seen = 0;
  int64_t last_verified = 0;
  bool operator==(const Pin&) const = default;
};

struct PinFile {
  uint32_t version = 1;
  std::map<std::string, Pin> pins;  // canonical tag → pin, in byte order
  bool operator==(const PinFile&) const = default;
};

using PinList = std::vector<std::pair<std::string, Pin>>;

// The canonical tag: validate_tag_name's form when it accepts the text; else the text trimmed,
// every leading '@' dropped and A-Z lowered.
std::string normalize_tag(std::string_view tag);

// The pins object (the reader standing at the value of "pins"), strictly.
Result<std::map<std::string, Pin>> parse_tag_pins(std::string_view json);
Result<PinFile> parse_pin_file(std::string_view json);
// The file's layout: two spaces per level, no newline after the last brace.
std::string write_pin_file(const PinFile& file);

// Where the file lives now: the trimmed VORNA_TAG_PINS_PATH, else the profile folder's
// "tag_pins.json"; none (memory only) without a profile folder or when the folder may be
// written by other users.
std::optional<std::filesystem::path> tag_pins_path();

class TagPinStore final : public PinStore {
 public:
  using Clock = std::function<int64_t()>;  // whole seconds since 1970
  explicit TagPinStore(Clock now = {});

  // Failure: the file could not be read (a locked profile, a sealed file the key cannot open).
  Result<PinFile> load();
  // Pins, refreshes or replaces the tag's pin (verified, last_verified now).
  void pin_key(std::string_view tag, std::string_view pubkey);
  // The pins newest first by last_verified (ties in tag order); empty on any failure.
  PinList list();

  std::optional<TagPin> find(std::string_view tag) override;
  void pin(std::string_view tag, std::string_view key) override { pin_key(tag, key); }

  // Texts for the window's notice list (a file kept aside), each given once.
  std::vector<std::string> take_notices();

 private:
  Result<PinFile> load_locked(const std::optional<std::filesystem::path>& path, const core::ProfileWriteLock* held);
  Clock now_;
  std::mutex mu_;
  PinFile memory_;  // the pins while there is no file to keep them in
  std::vector<std::string> notices_;
};

}  // namespace vorna::app
