#include "vorna/app/screens/settings.hpp"

#include "vorna/app/format.hpp"

namespace vorna::app {

namespace {
constexpr std::string_view kStorageKeys[] = {"mb", "gb", "mib"};
}  // namespace

void apply_unit_choices(const settings::ProcessSettings& ps) {
  UnitChoices::process().rate = ps.speed_units_bytes.load() ? RateUnit::Bytes : RateUnit::Bits;
  UnitChoices::process().size = size_unit_from_setting(kStorageKeys[static_cast<size_t>(ps.storage_units.load())]);
}

std::string speed_units_key(const AppState& app) { return app.process_settings.speed_units_bytes.load() ? "mbs" : "mbps"; }

std::string storage_units_key(const AppState& app) {
  return std::string(kStorageKeys[static_cast<size_t>(app.process_settings.storage_units.load())]);
}

void set_units(AppState& app, std::string_view speed, std::string_view storage) {
  settings::ProcessSettings& ps = app.process_settings;
  ps.speed_units_bytes = rate_unit_from_setting(speed) == RateUnit::Bytes;
  switch (size_unit_from_setting(storage)) {
    case SizeUnit::Decimal: ps.storage_units = settings::StorageUnits::Mb; break;
    case SizeUnit::Gigabytes: ps.storage_units = settings::StorageUnits::Gb; break;
    case SizeUnit::PowerOfTwo: ps.storage_units = settings::StorageUnits::Mib; break;
  }
  apply_unit_choices(ps);
}

void apply_language(AppState& app) { app.process_settings.setters.set_language(app.settings.language); }

}  // namespace vorna::app
