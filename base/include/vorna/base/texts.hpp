#pragma once
// User-interface texts for the libraries below the window: the window hands its translations
// down as a lookup by key, and the libraries fill the "{name}" placeholders themselves.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorna {

// The text of a key in the chosen language; gives the key itself when it knows none.
using TextLookup = std::function<std::string(std::string_view key)>;

// The text of `key` through `texts`; `english` when there is no lookup or it knows no text.
std::string look_up(const TextLookup& texts, std::string_view key, std::string_view english);

// Replaces every "{name}" that `value_of` knows by its value, in one pass over the text: a
// value is never searched for placeholders itself.
std::string fill_each_placeholder(std::string_view text,
                                  const std::function<std::optional<std::string_view>(std::string_view name)>& value_of);

// fill_each_placeholder with the first pair of each name.
using FillPairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;
std::string fill_placeholders(std::string text, FillPairs pairs);

// look_up, then fill_placeholders.
std::string look_up_fill(const TextLookup& texts, std::string_view key, std::string_view english, FillPairs pairs);

}  // namespace vorna
