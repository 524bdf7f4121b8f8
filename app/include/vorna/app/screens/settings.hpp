#pragma once
// The Settings overlay: the changes of its fields that reach beyond the record (the interface
// language and the process-wide units).
#include <string>
#include <string_view>

#include "vorna/app/state.hpp"

namespace vorna::app {

// The formatters' unit choices from the process-wide values.
void apply_unit_choices(const settings::ProcessSettings& ps);

// The settings keys of the units in use: "mbps" or "mbs"; "mb", "gb" or "mib".
std::string speed_units_key(const AppState& app);
std::string storage_units_key(const AppState& app);
// Units chosen by those keys: the process-wide values and the formatters.
void set_units(AppState& app, std::string_view speed, std::string_view storage);

// The record's language made the interface language.
void apply_language(AppState& app);

}  // namespace vorna::app
