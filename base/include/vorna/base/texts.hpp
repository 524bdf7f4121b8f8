#pragma once
// User-interface texts for the libraries below the window: the window hands its translations
// down as a lookup by key, and the libraries fill the "{name}" placeholders themselves.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vorna {

// The text of a key in the chosen language; gives the key itself when it knows none.
using TextLookup = std::function<std::string(std::string_view key)>;

// The text of `key` through `texts`; `english` when there is no lookup or it knows no text.
std::string look_up(const TextLookup& texts, std::string_view key, std::string_view english);

// Replaces every "{name}" by its value, pair by pair in order, in the text so far.
using FillPairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;
std::string fill_placeholders(std::string text, FillPairs pairs);

// look_up, then fill_placeholders.
std::string look_up_fill(const TextLookup& texts, std::string_view key, std::string_view english, FillPairs pairs);

}  // namespace vorna
