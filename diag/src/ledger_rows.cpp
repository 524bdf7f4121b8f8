/*
 * Turns a ledger segment into JSON text and back. Writing walks the rows in order and emits
 * objects with named members, leaving out empty lists and unset optionals. Reading is driven by
 * lists of fields, which pair a key with a closure that stores one value into the record being
 * built; generic readers run such a list over either an object or a positional array. Rows need an
 * extra step, because their kind decides which list applies. An error in a nested value is passed
 * up through the readers and ends the parse, so a caller gets a whole segment or an error.
 */
#include "vorna/diag/ledger_rows.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>

#include "vorna/core/json.hpp"

namespace vorna::diag {

using core::json::Reader;
using core::json::Type;
using core::json::Writer;

// A transfer row is held through a unique_ptr, so a copy has to allocate its own TransferRow; a
// connect row is copied in place.
Row::Row(const Row& o) {
  if (o.is_connect())
    v_ = o.connect();
  else
    v_ = std::make_unique<TransferRow>(o.transfer());
}

// The copy is built in full as a temporary and then moved in, so an exception while copying leaves
// this row as it was. The self check only saves a needless copy.
Row& Row::operator=(const Row& o) {
  if (this != &o) *this = Row(o);
  return *this;
}

// Kinds are compared first so that the accessor used afterwards fits both sides. Transfer rows are
// compared by content, not by the address of their allocation.
bool Row::operator==(const Row& o) const {
  if (is_connect() != o.is_connect()) return false;
  return is_connect() ? connect() == o.connect() : transfer() == o.transfer();
}

// ---------------------------------------------------------------- writing

std::string ledger_float_text(double v) {
  // JSON has no spelling for infinity or NaN, so these become the text "null", which put_float
  // checks for.
  if (!std::isfinite(v)) return "null";
  // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308, so
  // the conversion cannot run out of room and its error code is not looked at.
  char buf[32];
  // Without a precision argument to_chars gives the shortest text that reads back as the same
  // double: 0.1 stays 0.1 and 1000000 becomes 1e+06. It does not depend on the locale and adds no
  // terminating zero, hence the explicit end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

void put_float(Writer& w, std::string_view key, double v) {
  const std::string t = ledger_float_text(v);
  w.key(key);
  if (t == "null")
    w.null();
  else
    w.raw_number(t);
}

// An unset value leaves out the key altogether instead of writing null; opt_float_field accepts
// both forms.
void put_opt_float(Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) put_float(w, key, *v);
}

// Members that are empty or zero are left out, so a rung with only a name is written as an object
// with the single member "rung". This is why rung_fields marks none of its keys as required.
void put_rung(Writer& w, const RungOutcome& r) {
  w.begin_object();
  if (!r.rung.empty()) w.key("rung").string(r.rung);
  if (r.ms != 0) w.key("ms").u64(r.ms);
  if (!r.err.empty()) w.key("err").string(r.err);
  w.end_object();
}

void put_hw(Writer& w, const HwCeilings& h) {
  w.begin_object();
  put_float(w, "disk_read_bps", h.disk_read_bps);
  put_float(w, "disk_write_bps", h.disk_write_bps);
  put_float(w, "hash_bps", h.hash_bps);
  put_float(w, "crypto_bps", h.crypto_bps);
  put_opt_float(w, "crypto_chacha_bps", h.crypto_chacha_bps);
  w.end_object();
}

// A member written only under a condition, here "rungs", must stay optional in connect_fields, or
// rows without it would be refused on reading.
void put_connect(Writer& w, const ConnectRow& c) {
  w.begin_object();
  w.key("kind").string("connect");
  w.key("ts").u64(c.ts);
  w.key("role").string(c.role);
  w.key("transport").string(c.transport);
  w.key("relayed").boolean(c.relayed);
  w.key("turn").boolean(c.turn);
  w.key("vizezaradare").boolean(c.vizezaradare);
  w.key("subflows").u64(c.subflows);
  if (!c.rungs.empty()) {
    w.key("rungs").begin_array();
    for (const auto& r : c.rungs) put_rung(w, r);
    w.end_array();
  }
  w.key("net").string(c.net);
  w.end_object();
}

void put_transfer(Writer& w, const TransferRow& t) {
  w.begin_object();
  w.key("kind").string("transfer");
  w.key("ts").u64(t.ts);
  w.key("role").string(t.role);
  w.key("transport").string(t.transport);
  w.key("relayed").boolean(t.relayed);
  w.key("turn").boolean(t.turn);
  w.key("relay_limited").boolean(t.relay_limited);
  w.key("vizezaradare").boolean(t.vizezaradare);
  w.key("subflows").u64(t.subflows);
  w.key("chunk_size").i64(t.chunk_size);
  w.key("streams").i64(t.streams);
  w.key("wall_ms").u64(t.wall_ms);
  w.key("bytes").u64(t.bytes);
  put_float(w, "achieved_bps", t.achieved_bps);
  put_opt_float(w, "read_bps", t.read_bps);
  put_opt_float(w, "hash_bps", t.hash_bps);
  put_opt_float(w, "codec_bps", t.codec_bps);
  put_opt_float(w, "net_bps", t.net_bps);
  put_opt_float(w, "verify_bps", t.verify_bps);
  put_opt_float(w, "write_bps", t.write_bps);
  if (t.bottleneck) w.key("bottleneck").string(*t.bottleneck);
  // An empty list is not written, so after a round trip a row without links cannot be told from
  // one whose list was empty.
  if (!t.links.empty()) {
    w.key("links").begin_array();
    for (const auto& l : t.links) {
      w.begin_object();
      w.key("index").u64(l.index);
      w.key("bytes").u64(l.bytes);
      put_opt_float(w, "bps", l.bps);
      w.end_object();
    }
    w.end_array();
  }
  if (t.hw) {
    w.key("hw");
    put_hw(w, *t.hw);
  }
  w.key("net").string(t.net);
  w.end_object();
}

}  // namespace

// The version number is written as the segment carries it, and rows keep their order in the
// vector.
std::string write_ledger_segment(const Segment& segment) {
  Writer w;
  w.begin_object();
  w.key("v").u64(segment.v);
  w.key("rows").begin_array();
  for (const auto& row : segment.rows) {
    if (row.is_connect())
      put_connect(w, row.connect());
    else
      put_transfer(w, row.transfer());
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------- reading

namespace {

// One field of a record: its key, whether a missing key refuses the file, and how its value
// is read into the record being built.
struct Field {
  // This is a view, so the text behind it must outlive the field; the lists below pass string
  // literals.
  std::string_view key;
  bool required;
  // Must consume exactly one value. The closures hold references into the record, so the record
  // has to stay in place for as long as its field list is used.
  std::function<Result<void>(Reader&)> read;
};

// Moves a successful result into its target, or passes the error on and leaves the target
// untouched.
template <class T>
Result<void> assign(Result<T> v, T& out) {
  if (!v) return tl::unexpected(std::move(v).error());
  out = std::move(*v);
  return {};
}

// The literal is fetched as text and converted here, the counterpart of ledger_float_text. The
// offset is taken before reading so that a range error points at the start of the number.
Result<double> read_float(Reader& r) {
  const size_t at = r.value_offset();
  auto lit = r.read_number_literal();
  if (!lit) return tl::unexpected(std::move(lit).error());
  double v = 0;
  auto [end, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  // Both checks are needed: a literal such as 1e999 sets the error code, while the end pointer
  // shows whether the whole literal was used.
  if (ec != std::errc() || end != lit->data() + lit->size()) return tl::unexpected(r.error_at(at, "number out of range"));
  return v;
}

// Like the signed, boolean and float variants, this makes a required field. An optional number
// needs a Field written out by hand, as "ms" in rung_fields does.
Field u64_field(std::string_view key, uint64_t& out) {
  return {key, true, [&out](Reader& r) { return assign(r.read_u64(), out); }};
}
Field i64_field(std::string_view key, int64_t& out) {
  return {key, true, [&out](Reader& r) { return assign(r.read_i64(), out); }};
}
Field bool_field(std::string_view key, bool& out) {
  return {key, true, [&out](Reader& r) { return assign(r.read_bool(), out); }};
}
Field text_field(std::string_view key, std::string& out, bool required = true) {
  return {key, required, [&out](Reader& r) { return assign(r.read_string(), out); }};
}
Field float_field(std::string_view key, double& out) {
  return {key, true, [&out](Reader& r) { return assign(read_float(r), out); }};
}
// Missing and null both count as no value: a missing key never calls the closure, and null clears
// the target explicitly.
Field opt_float_field(std::string_view key, std::optional<double>& out) {
  return {key, false, [&out](Reader& r) -> Result<void> {
            if (r.take_null()) {
              out.reset();
              return {};
            }
            auto v = read_float(r);
            if (!v) return tl::unexpected(std::move(v).error());
            out = *v;
            return {};
          }};
}

Result<void> read_record(Reader& r, std::span<Field> fields);

// The values of a positional record, the array already begun (and `first` as array_more left it).
Result<void> read_positional(Reader& r, std::span<Field> fields, bool& first, size_t open_at) {
  // Position alone decides the meaning: the value at index i goes to fields[i], so the order of a
  // field list is part of the format.
  size_t i = 0;
  for (;;) {
    auto more = r.array_more(first);
    if (!more) return tl::unexpected(std::move(more).error());
    if (!*more) break;
    // Surplus values are refused, unlike unknown keys in an object, because nothing tells what
    // they mean.
    if (i == fields.size()) return tl::unexpected(r.error_at(r.value_offset(), "too many values in a positional record"));
    VORNA_TRY(fields[i].read(r));
    ++i;
  }
  // Only trailing optional fields can be left off. For a link, [0,500] is accepted with "bps"
  // unset, while [0] fails on the missing "bytes". An optional field before a required one still
  // needs a placeholder, such as [] for "rungs" ahead of "net".
  for (; i < fields.size(); ++i)
    if (fields[i].required)
      return tl::unexpected(r.error_at(open_at, "missing field `" + std::string(fields[i].key) + "`"));
  return {};
}

// The members of an object record, '{' not yet read.
Result<void> read_members(Reader& r, std::span<Field> fields) {
  VORNA_TRY(r.begin_object());
  // One flag for each field, by its index in the list; it serves both the duplicate check and the
  // final check for missing keys.
  std::vector<bool> seen(fields.size());
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return tl::unexpected(std::move(more).error());
    if (!*more) break;
    size_t i = 0;
    while (i < fields.size() && fields[i].key != r.key()) ++i;
    // Unknown keys are skipped with their value, so a record carrying extra members still reads.
    // They are not checked for duplicates.
    if (i == fields.size()) {
      VORNA_TRY(r.skip_value());
      continue;
    }
    // A repeated known key is an error; neither the first nor the last value silently wins.
    if (seen[i]) return tl::unexpected(r.error_at(r.key_offset(), "duplicate field `" + r.key() + "`"));
    seen[i] = true;
    VORNA_TRY(fields[i].read(r));
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return tl::unexpected(r.error_at(r.close_offset(), "missing field `" + std::string(fields[i].key) + "`"));
  return {};
}

// Looks at the type of the next value without consuming it and picks the reader for it. The start
// offset is kept because a positional record reports its missing fields there.
Result<void> read_record(Reader& r, std::span<Field> fields) {
  const size_t at = r.value_offset();
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t == Type::Object) return read_members(r, fields);
  if (*t == Type::Array) {
    VORNA_TRY(r.begin_array());
    bool first = true;
    return read_positional(r, fields, first, at);
  }
  return tl::unexpected(r.error_at(at, "expected an object or a positional array"));
}

// Replaces the content of the target with one item for each array element. The callback fields_of
// builds a fresh field list for each item.
template <class T, class F>
Result<void> read_list(Reader& r, std::vector<T>& out, F&& fields_of) {
  out.clear();
  return r.read_array([&]() -> Result<void> {
    T item;
    // These closures refer to the local item, so the record must be read before the item is moved
    // into the vector, and the list must not be used afterwards.
    auto fields = fields_of(item);
    VORNA_TRY(read_record(r, fields));
    out.push_back(std::move(item));
    return {};
  });
}

// All three fields are optional, so {} and [] are both valid rungs.
std::vector<Field> rung_fields(RungOutcome& x) {
  return {text_field("rung", x.rung, false), {"ms", false, [&x](Reader& r) { return assign(r.read_u64(), x.ms); }},
          text_field("err", x.err, false)};
}

std::vector<Field> link_fields(LinkRow& x) {
  return {u64_field("index", x.index), u64_field("bytes", x.bytes), opt_float_field("bps", x.bps)};
}

std::vector<Field> hw_fields(HwCeilings& x) {
  return {float_field("disk_read_bps", x.disk_read_bps), float_field("disk_write_bps", x.disk_write_bps),
          float_field("hash_bps", x.hash_bps), float_field("crypto_bps", x.crypto_bps),
          opt_float_field("crypto_chacha_bps", x.crypto_chacha_bps)};
}

// The order here is also the order of values in a positional row, after its kind. Inserting or
// swapping entries would change how such rows are read, while objects would not notice. The kind
// itself is absent because read_row consumes it.
std::vector<Field> connect_fields(ConnectRow& x) {
  return {u64_field("ts", x.ts),
          text_field("role", x.role),
          text_field("transport", x.transport),
          bool_field("relayed", x.relayed),
          bool_field("turn", x.turn),
          bool_field("vizezaradare", x.vizezaradare),
          u64_field("subflows", x.subflows),
          {"rungs", false, [&x](Reader& r) { return read_list(r, x.rungs, rung_fields); }},
          text_field("net", x.net)};
}

// The positions differ from those of a connect row: "relay_limited" comes after "turn" and shifts
// what follows. New optional fields placed before "net" must be filled in positional rows, since
// "net" is required and last.
std::vector<Field> transfer_fields(TransferRow& x) {
  return {u64_field("ts", x.ts),
          text_field("role", x.role),
          text_field("transport", x.transport),
          bool_field("relayed", x.relayed),
          bool_field("turn", x.turn),
          bool_field("relay_limited", x.relay_limited),
          bool_field("vizezaradare", x.vizezaradare),
          u64_field("subflows", x.subflows),
          i64_field("chunk_size", x.chunk_size),
          i64_field("streams", x.streams),
          u64_field("wall_ms", x.wall_ms),
          u64_field("bytes", x.bytes),
          float_field("achieved_bps", x.achieved_bps),
          opt_float_field("read_bps", x.read_bps),
          opt_float_field("hash_bps", x.hash_bps),
          opt_float_field("codec_bps", x.codec_bps),
          opt_float_field("net_bps", x.net_bps),
          opt_float_field("verify_bps", x.verify_bps),
          opt_float_field("write_bps", x.write_bps),
          {"bottleneck", false,
           [&x](Reader& r) -> Result<void> {
             if (r.take_null()) {
               x.bottleneck.reset();
               return {};
             }
             std::string s;
             VORNA_TRY(assign(r.read_string(), s));
             x.bottleneck = std::move(s);
             return {};
           }},
          {"links", false, [&x](Reader& r) { return read_list(r, x.links, link_fields); }},
          {"hw", false,
           [&x](Reader& r) -> Result<void> {
             // Null has to be tested first, since read_record accepts only an object or an array.
             if (r.take_null()) {
               x.hw.reset();
               return {};
             }
             // Read into a local so that the optional is set only once the whole record has been
             // accepted.
             HwCeilings h;
             auto f = hw_fields(h);
             VORNA_TRY(read_record(r, f));
             x.hw = h;
             return {};
           }},
          text_field("net", x.net)};
}

// A row: an object whose "kind" may stand anywhere (the other members are held as text until
// it is known), or a positional array beginning with the kind.
Result<Row> read_row(Reader& r, std::string_view text) {
  const size_t at = r.value_offset();
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t).error());
  ConnectRow c;
  TransferRow x;
  // Binds the field list to whichever of the two local rows fits the kind. An unknown kind is an
  // error, and through parse_ledger_segment it refuses the whole segment.
  auto fields_for = [&](const std::string& kind, size_t kind_at) -> Result<std::vector<Field>> {
    if (kind == "connect") return connect_fields(c);
    if (kind == "transfer") return transfer_fields(x);
    return tl::unexpected(r.error_at(kind_at, "unknown row kind `" + kind + "`"));
  };
  auto finish = [&](const std::string& kind) -> Row {
    if (kind == "connect") return Row(std::move(c));
    return Row(std::move(x));
  };

  if (*t == Type::Array) {
    VORNA_TRY(r.begin_array());
    bool first = true;
    // This consumes the first array step, so the same flag is handed on to read_positional, which
    // continues from the second value. In ["connect",5,...] the 5 therefore lands in "ts".
    auto more = r.array_more(first);
    if (!more) return tl::unexpected(std::move(more).error());
    if (!*more) return tl::unexpected(r.error_at(at, "a positional row needs its kind"));
    const size_t kind_at = r.value_offset();
    auto kind = r.read_string();
    if (!kind) return tl::unexpected(std::move(kind).error());
    auto fields = fields_for(*kind, kind_at);
    if (!fields) return tl::unexpected(std::move(fields).error());
    VORNA_TRY(read_positional(r, *fields, first, at));
    return finish(*kind);
  }
  if (*t != Type::Object) return tl::unexpected(r.error_at(at, "a row is an object or a positional array"));

  // A member set aside until the kind is known. The value is a view into the segment text, so
  // nothing is copied, but the text has to outlive it; the key offset is kept for error messages.
  struct Held {
    std::string key;
    size_t key_at;
    std::string_view value;
  };
  std::vector<Held> held;
  std::optional<std::string> kind;
  size_t kind_at = 0;
  VORNA_TRY(r.begin_object());
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return tl::unexpected(std::move(more).error());
    if (!*more) break;
    if (r.key() == "kind") {
      if (kind) return tl::unexpected(r.error_at(r.key_offset(), "duplicate field `kind`"));
      kind_at = r.value_offset();
      auto k = r.read_string();
      if (!k) return tl::unexpected(std::move(k).error());
      kind = std::move(*k);
      continue;
    }
    // The key and its offset are saved before going on, because the reader's key changes with the
    // next member.
    Held h{r.key(), r.key_offset(), {}};
    const size_t start = r.value_offset();
    VORNA_TRY(r.skip_value());
    // Offsets of the reader index into this text, so it must be the very text the reader was built
    // on. For {"ts":12,"kind":"connect"} the value starts at 6 and ends at 8, which holds "12".
    h.value = text.substr(start, r.value_offset() - start);
    held.push_back(std::move(h));
  }
  if (!kind) return tl::unexpected(r.error_at(r.close_offset(), "missing field `kind`"));
  auto fields = fields_for(*kind, kind_at);
  if (!fields) return tl::unexpected(std::move(fields).error());
  std::vector<bool> seen(fields->size());
  // Replays the held members against the chosen list, with the same rules as read_members: unknown
  // keys are passed over, known ones may occur once.
  for (const auto& h : held) {
    size_t i = 0;
    while (i < fields->size() && (*fields)[i].key != h.key) ++i;
    if (i == fields->size()) continue;
    if (seen[i]) return tl::unexpected(r.error_at(h.key_at, "duplicate field `" + h.key + "`"));
    seen[i] = true;
    // The value gets a reader of its own, whose offsets count from the start of the slice. Errors
    // are therefore reported again at the key's offset in the outer text, with the inner message
    // appended.
    Reader sub(h.value);
    auto v = (*fields)[i].read(sub);
    if (v) v = sub.finish();
    if (!v) return tl::unexpected(r.error_at(h.key_at, "field `" + h.key + "`: " + v.error().text));
  }
  for (size_t i = 0; i < fields->size(); ++i)
    if ((*fields)[i].required && !seen[i])
      return tl::unexpected(r.error_at(r.close_offset(), "missing field `" + std::string((*fields)[i].key) + "`"));
  return finish(*kind);
}

}  // namespace

// The outer record goes through read_record too, so [v, rows] is accepted as well as the object
// form. The version is stored without being compared with anything here.
Result<Segment> parse_ledger_segment(std::string_view text) {
  Segment seg;
  Reader r(text);
  std::vector<Field> fields = {
      {"v", true, [&seg](Reader& rd) { return assign(rd.read_u32(), seg.v); }},
      {"rows", true,
       [&seg, text](Reader& rd) -> Result<void> {
         seg.rows.clear();
         return rd.read_array([&]() -> Result<void> {
           auto row = read_row(rd, text);
           if (!row) return tl::unexpected(std::move(row).error());
           seg.rows.push_back(std::move(*row));
           return {};
         });
       }},
  };
  VORNA_TRY(read_record(r, fields));
  // Text left over after the record is an error.
  VORNA_TRY(r.finish());
  return seg;
}

Result<Segment> parse_ledger_segment(std::span<const uint8_t> bytes) {
  return parse_ledger_segment(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vorna::diag
