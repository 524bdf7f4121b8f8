/*
 * Reads tag events strictly, then offers a lenient way in. read_tag_event requires only the first
 * key and leaves absent members at their initial values, but a present member of the wrong type
 * fails the event, with an error that names it. parse_tag_event reduces each such failure to
 * nullopt for callers that merely skip bad events.
 */
#include <vorna/signal/tagevent.hpp>

#include "record_read.hpp"

namespace vorna::signal {

namespace {

Result<TagFile> read_tag_file(const Value& v) {
  static constexpr std::string_view kKeys[] = {"n", "s"};
  TagFile f;
  auto r = detail::read_record(v, kKeys, 2, [&](size_t i, const Value& x) -> Result<void> {
    // The macro expands to a single do-while statement, which is what lets the else below attach
    // to this if.
    if (i == 0) VORNA_SIG_FIELD(f.n, detail::get_string(kKeys[0], x));
    else VORNA_SIG_FIELD(f.s, detail::get_u64(kKeys[1], x));
    return {};
  });
  // The context adds the outer member, since an error about `n` or `s` alone wouldn't show that it
  // arose inside the file list.
  if (!r) return fail(std::move(r).error().context("`files`"));
  return f;
}

}  // namespace

Result<TagEvent> read_tag_event(const Value& payload) {
  // Positions matter: they are the array form's order and the case numbers below, and the required
  // count of 1 covers just the first key. A new key belongs at the end.
  static constexpr std::string_view kKeys[] = {"kind", "id",        "from", "files", "totalBytes", "key",
                                               "room", "expiresAt", "body", "ts",    "replay"};
  TagEvent e;
  auto r = detail::read_record(payload, kKeys, 1, [&](size_t i, const Value& v) -> Result<void> {
    std::string_view k = kKeys[i];
    switch (i) {
      case 0: VORNA_SIG_FIELD(e.kind, detail::get_string(k, v)); break;
      case 1: VORNA_SIG_FIELD(e.id, detail::get_string(k, v)); break;
      case 2: VORNA_SIG_FIELD(e.from, detail::get_string(k, v)); break;
      case 3: {
        if (!v.is_array()) return fail(detail::invalid_type(k, v, "an array of files"));
        e.files.reserve(v.size());
        for (const auto& x : v) {
          // One bad file fails the whole event; no shortened list is returned.
          auto f = read_tag_file(x);
          if (!f) return fail(std::move(f).error());
          e.files.push_back(std::move(*f));
        }
        break;
      }
      case 4: VORNA_SIG_FIELD(e.total_bytes, detail::get_u64(k, v)); break;
      case 5: VORNA_SIG_FIELD(e.key, detail::get_string(k, v)); break;
      case 6: VORNA_SIG_FIELD(e.room, detail::get_string(k, v)); break;
      case 7: VORNA_SIG_FIELD(e.expires_at, detail::get_i64(k, v)); break;
      case 8: VORNA_SIG_FIELD(e.body, detail::get_string(k, v)); break;
      case 9: VORNA_SIG_FIELD(e.ts, detail::get_i64(k, v)); break;
      case 10: VORNA_SIG_FIELD(e.replay, detail::get_bool(k, v)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return e;
}

std::optional<TagEvent> parse_tag_event(const Envelope& envelope) {
  if (!envelope.payload) return std::nullopt;
  auto e = read_tag_event(*envelope.payload);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace vorna::signal
