#pragma once
// What the source walk leaves out by name: this system's own download artefacts (always) and
// the litter operating systems leave in folders (when "skip_junk" is on), with the glob
// matcher the litter patterns use.
#include <string_view>

namespace vorna::catalog {

// The walk's filter setting: the "skip_junk" key of the settings ("Skip junk files").
struct WalkFilter {
  bool skip_junk = false;
};

// Whole-name match over code points: "*" any run, "?" one code point, "[...]" a class with
// "!"/"^" negation and x-y ranges ("]" first is a member; an unclosed "[" is literal).
// Bytes that are not UTF-8 count as one U+FFFD each.
bool glob_match(std::string_view pattern, std::string_view name);

// Partial downloads, resume journals and journals being rewritten (exact, case included).
bool is_download_artefact_file(std::string_view name);
// The folder of kept old versions, ".vorna-old".
bool is_download_artefact_folder(std::string_view name);

// Operating-system litter, compared with ASCII letters lowered on both sides.
bool is_junk_folder(std::string_view name);
bool is_junk_file(std::string_view name);

}  // namespace vorna::catalog
