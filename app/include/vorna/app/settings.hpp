#pragma once
// The window's view of the settings record: every key optional (an absent key leaves the
// state's value as it is), and the store the settings library provides. Loading and saving
// files is that library's; here are only the record, a store interface and an in-memory store.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorna::app {

struct GuiSettings {
  std::optional<std::string> signal;
  std::optional<std::string> language;
  std::optional<std::string> theme;
  std::optional<bool> dark_mode;
  std::optional<std::string> out_dir;
  std::optional<std::string> speed_units;    // "mbps" or "mbs"
  std::optional<std::string> storage_units;  // "mb", "gb" or "mib"
  std::optional<uint8_t> security_profile;   // 0..2; 255 unset
  std::optional<std::vector<std::string>> selected_ifaces;
  std::optional<bool> vizezaradare;
  std::optional<bool> allow_fanout;
  std::optional<bool> gen_words;
  std::optional<bool> auto_update;
  std::optional<bool> show_start_page;
  std::optional<bool> tag_enabled;
  bool operator==(const GuiSettings&) const = default;
};

// Where the settings of the active profile live.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored record; all keys unset when there is none or it cannot be read.
  virtual GuiSettings load() = 0;
  virtual void save(const GuiSettings& settings) = 0;
};

// Keeps the record in memory; counts saves.
class MemorySettingsStore final : public SettingsStore {
 public:
  explicit MemorySettingsStore(GuiSettings initial = {}) : stored_(std::move(initial)) {}
  GuiSettings load() override {
    std::lock_guard lk(mu_);
    return stored_;
  }
  void save(const GuiSettings& s) override {
    std::lock_guard lk(mu_);
    stored_ = s;
    ++saves_;
  }
  int saves() const {
    std::lock_guard lk(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  GuiSettings stored_;
  int saves_ = 0;
};

}  // namespace vorna::app
