// The strict manifest decoder: a streaming handler under Boost.JSON's basic_parser, so
// that raw number text, repeated keys, depth and the offset of the first problem are
// all visible while the document is read.
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "manifest.hpp"
#include "utf8.hpp"

namespace vt {

namespace {

namespace json = boost::json;

// Arrays and objects nested this deep (or deeper) are refused.
constexpr std::size_t DEPTH_LIMIT = 128;
// Longest string value quoted in a type error, counted in code points. Longer values are cut and
// end with an ellipsis.
constexpr std::size_t SNIPPET_CHARS = 40;

// Each value indexes the table in info(), so the order of the two must agree.
enum class Rec : std::uint8_t { Manifest, InstallMode, Pkg };
// The three list kinds are accepted only as JSON arrays. The other kinds are accepted only as
// scalars.
enum class Kind : std::uint8_t { Text, OptText, U64, Usize, Bool, TextList, ModeList, PkgList };

// A field's position in its table is used three ways: as its bit in Frame::seen, as its index into
// the members arrays of field_target, and as its place in the array form of a record.
struct Field {
  std::string_view key;
  Kind kind;
  bool needed_in_object;  // no default when the key is absent
  bool needed_in_array;   // no default when the array ends before it
};

// schema and buildTime may be absent from an object, yet the array form must reach past them. For
// example, ["s","1","t","u"] stops before installModes, and the end check skips that field and
// reports "invalid length 5" for packages.
constexpr Field MANIFEST_FIELDS[] = {
    {"schema", Kind::OptText, false, true},      {"version", Kind::Text, true, true},
    {"buildTime", Kind::OptText, false, true},   {"baseUrl", Kind::Text, true, true},
    {"installModes", Kind::ModeList, false, false}, {"packages", Kind::PkgList, true, true},
};
constexpr Field MODE_FIELDS[] = {
    {"id", Kind::Text, true, true},
    {"label", Kind::Text, true, true},
    {"desc", Kind::Text, false, false},
};
// Ten fields fit easily in the 32-bit seen mask. Any table must stay under 32 entries.
constexpr Field PKG_FIELDS[] = {
    {"id", Kind::Text, true, true},          {"file", Kind::Text, true, true},
    {"desc", Kind::Text, false, false},      {"size", Kind::U64, true, true},
    {"sha256", Kind::Text, true, true},      {"extract", Kind::Bool, true, true},
    {"extractTo", Kind::Text, false, false}, {"stripComponents", Kind::Usize, false, false},
    {"modes", Kind::TextList, false, false}, {"required", Kind::Bool, false, false},
};

// type_desc names a whole record in a wrong-type message. length_desc ends the too-many and
// invalid-length messages.
struct RecordInfo {
  std::string_view type_desc;
  std::string_view length_desc;
  std::span<const Field> fields;
};

const RecordInfo& info(Rec r) {
  static const RecordInfo infos[] = {
      {"struct Manifest", "struct Manifest with 6 elements", MANIFEST_FIELDS},
      {"struct InstallMode", "struct InstallMode with 3 elements", MODE_FIELDS},
      {"struct Pkg", "struct Pkg with 10 elements", PKG_FIELDS},
  };
  return infos[static_cast<std::size_t>(r)];
}

// The wording of the expected side of an "invalid type" message.
std::string_view expected_desc(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptText: return "a string";
    case Kind::U64: return "u64";
    case Kind::Usize: return "usize";
    case Kind::Bool: return "a boolean";
    case Kind::TextList:
    case Kind::ModeList:
    case Kind::PkgList: return "a sequence";
  }
  // Reached only by a value outside the enum.
  return "a value";
}

// A string value as it appears in a message: quoted, shortened, and only when it is
// readable text.
std::string string_snippet(std::string_view s) {
  // Invalid text is named only as "string", so none of its bytes reach the message.
  if (!is_valid_utf8(s)) return "string";
  std::string out = "string \"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Every byte that is not 10xxxxxx starts a code point. When the 41st one starts, the ellipsis
    // is written and the rest dropped. A 45-letter ASCII value therefore keeps its first 40
    // letters.
    if ((c & 0xC0) != 0x80 && chars++ == SNIPPET_CHARS) {
      out += "…";
      break;
    }
    out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

// The handler keeps one frame per open container, except that a whole ignored value of any depth
// shares a single Skip frame.
struct Frame {
  enum class Type : std::uint8_t { Object, Array, List, Skip };
  Type type;
  Rec rec = Rec::Manifest;  // Object, Array: the record being filled
  Kind list = Kind::Text;   // List: what it holds
  void* target = nullptr;   // the record, or the list
  std::uint32_t seen = 0;   // Object: fields given so far
  // -1 also means the field's value is complete and a new key is awaited. slot() treats any
  // negative value as skip.
  int field = -1;           // Object: field of the last key; UNKNOWN_KEY for one to skip
  std::size_t index = 0;    // Array: values so far
  std::size_t open = 0;     // Skip: containers open inside the skipped value
};
constexpr int UNKNOWN_KEY = -2;

// What the next value must be.
struct Slot {
  // TooMany arises only in the array form, once more values arrive than the record has fields.
  enum class What : std::uint8_t { Record, Field, Skip, TooMany };
  What what;
  Rec rec = Rec::Manifest;
  Kind kind = Kind::Text;
};

// basic_parser calls these members as it reads. Each one returns false after storing ec to stop
// the parse at the current byte.
class ManifestHandler {
 public:
  // No size limits apply in the handler. Only nesting depth is bounded.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Manifest manifest;
  // When this is set, decode_manifest reports it instead of the parser's error.
  std::optional<std::string> error;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return begin_container(false, ec); }
  bool on_array_begin(json::error_code& ec) { return begin_container(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return end_container(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return end_container(ec); }

  // Keys appear only in objects, and a skipped object has a Skip frame on top, so keys are
  // collected only for record objects.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (stack_.back().type == Frame::Type::Object) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    Frame& f = stack_.back();
    if (f.type != Frame::Type::Object) return true;  // inside a skipped value
    text_.append(s.data(), s.size());
    // The key is moved out, and the clear then leaves text_ empty for the next key or string.
    const std::string key = std::move(text_);
    text_.clear();
    if (!is_valid_utf8(key)) return fail("invalid UTF-8 in key", ec);
    const auto fields = info(f.rec).fields;
    // An unknown key never sets a bit, so repeats of it are allowed and its value is skipped. A
    // known key given twice fails on its bit in seen.
    f.field = UNKNOWN_KEY;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (f.seen & (1u << i)) return fail("duplicate field `" + key + "`", ec);
      f.seen |= 1u << i;
      f.field = static_cast<int>(i);
    }
    return true;
  }

  // Parts of a skipped string are not kept.
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (slot().what != Slot::What::Skip) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    const Slot sl = slot();
    if (sl.what == Slot::What::Skip) return skipped_scalar();
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    text_.clear();
    // A TextList element also arrives as a Text field. In that case field_target appends the
    // element, which happens only after the UTF-8 check passes.
    if (sl.what == Slot::What::Field && (sl.kind == Kind::Text || sl.kind == Kind::OptText)) {
      if (!is_valid_utf8(value)) return fail("invalid UTF-8 in string", ec);
      if (sl.kind == Kind::Text) *static_cast<std::string*>(field_target()) = std::move(value);
      else *static_cast<std::optional<std::string>*>(field_target()) = std::move(value);
      return value_done();
    }
    // Any other slot gets an error quoting a short snippet of the value, for example "invalid
    // type: string \"x\", expected u64".
    return wrong_type(sl, string_snippet(value), ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (slot().what != Slot::What::Skip) number_.append(s.data(), s.size());
    return true;
  }
  // The parsed value is ignored. The raw digits alone decide acceptance, so precision never
  // depends on the parser's conversion.
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return on_number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return on_number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return on_number(s, ec); }

  bool on_bool(bool b, json::error_code& ec) {
    const Slot sl = slot();
    if (sl.what == Slot::What::Skip) return skipped_scalar();
    if (sl.what == Slot::What::Field && sl.kind == Kind::Bool) {
      *static_cast<bool*>(field_target()) = b;
      return value_done();
    }
    return wrong_type(sl, b ? "boolean `true`" : "boolean `false`", ec);
  }

  // null is accepted only for the optional texts, where it leaves them empty. For a Text field it
  // gives "invalid type: null, expected a string".
  bool on_null(json::error_code& ec) {
    const Slot sl = slot();
    if (sl.what == Slot::What::Skip) return skipped_scalar();
    if (sl.what == Slot::What::Field && sl.kind == Kind::OptText) {
      static_cast<std::optional<std::string>*>(field_target())->reset();
      return value_done();
    }
    return wrong_type(sl, "null", ec);
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::vector<Frame> stack_;
  // Counts every open container, including those inside a Skip frame that the stack does not
  // record one by one.
  std::size_t depth_ = 0;
  std::string text_;    // the string or key being read
  std::string number_;  // the number being read, when split

  // The exception code is only a marker that stops the parser. The message travels in error.
  bool fail(std::string description, json::error_code& ec) {
    error = std::move(description);
    ec = json::error::exception;
    return false;
  }

  Slot slot() const {
    // An empty stack means the top-level value itself must be a Manifest, in object or array form.
    if (stack_.empty()) return {Slot::What::Record, Rec::Manifest};
    const Frame& f = stack_.back();
    switch (f.type) {
      case Frame::Type::Object:
        if (f.field < 0) return {Slot::What::Skip};
        return {Slot::What::Field, f.rec, info(f.rec).fields[static_cast<std::size_t>(f.field)].kind};
      case Frame::Type::Array: {
        const auto fields = info(f.rec).fields;
        // For example, the seventh value of an array-form Manifest has index 6 and becomes
        // TooMany.
        if (f.index >= fields.size()) return {Slot::What::TooMany, f.rec};
        return {Slot::What::Field, f.rec, fields[f.index].kind};
      }
      case Frame::Type::List:
        if (f.list == Kind::ModeList) return {Slot::What::Record, Rec::InstallMode};
        if (f.list == Kind::PkgList) return {Slot::What::Record, Rec::Pkg};
        // The string-list case. The rec value is a placeholder that is not used.
        return {Slot::What::Field, Rec::Manifest, Kind::Text};
      case Frame::Type::Skip: return {Slot::What::Skip};
    }
    return {Slot::What::Skip};
  }

  // Where the value of the current field (or list element) goes.
  void* field_target() {
    Frame& f = stack_.back();
    // Each call appends one new element to the list and returns it, so a call must come only once
    // the value has been accepted.
    if (f.type == Frame::Type::List) return &static_cast<std::vector<std::string>*>(f.target)->emplace_back();
    // In an object the key's position is used, and in an array the value's position.
    const std::size_t i = f.type == Frame::Type::Object ? static_cast<std::size_t>(f.field) : f.index;
    switch (f.rec) {
      case Rec::Manifest: {
        auto& m = *static_cast<Manifest*>(f.target);
        // Member order must match MANIFEST_FIELDS, and the same holds below for MODE_FIELDS and
        // PKG_FIELDS.
        void* members[] = {&m.schema, &m.version, &m.build_time, &m.base_url, &m.install_modes, &m.packages};
        return members[i];
      }
      case Rec::InstallMode: {
        auto& r = *static_cast<InstallMode*>(f.target);
        void* members[] = {&r.id, &r.label, &r.desc};
        return members[i];
      }
      case Rec::Pkg: {
        auto& p = *static_cast<Pkg*>(f.target);
        void* members[] = {&p.id,     &p.file,       &p.desc,   &p.size,  &p.sha256,
                           &p.extract, &p.extract_to, &p.strip_components, &p.modes, &p.required};
        return members[i];
      }
    }
    return nullptr;
  }

  // A value of the top frame is complete.
  bool value_done() {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    // Resetting the field forces the next value to be preceded by a new key. List frames need no
    // bookkeeping.
    if (f.type == Frame::Type::Object) f.field = -1;
    else if (f.type == Frame::Type::Array) ++f.index;
    return true;
  }

  bool skipped_scalar() {
    // Inside a Skip frame a scalar changes nothing. A scalar directly under an unknown key
    // completes that key.
    if (stack_.back().type == Frame::Type::Skip) return true;
    return value_done();
  }

  bool too_many(const Slot& sl, json::error_code& ec) {
    // The index equals the field count, so an eleventh Pkg value reads "too many elements (index
    // 10), expected struct Pkg with 10 elements".
    return fail("too many elements (index " + std::to_string(stack_.back().index) + "), expected " +
                    std::string(info(sl.rec).length_desc),
                ec);
  }

  bool wrong_type(const Slot& sl, std::string_view unexpected, json::error_code& ec) {
    if (sl.what == Slot::What::TooMany) return too_many(sl, ec);
    const std::string_view expected =
        sl.what == Slot::What::Record ? info(sl.rec).type_desc : expected_desc(sl.kind);
    return fail("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected), ec);
  }

  bool begin_container(bool is_array, json::error_code& ec) {
    // depth_ rises before the check, so the 128th nested container fails.
    if (++depth_ >= DEPTH_LIMIT) return fail("recursion limit exceeded", ec);
    const Slot sl = slot();
    switch (sl.what) {
      case Slot::What::Skip:
        // Only the outermost skipped container pushes a frame. Deeper ones just raise its open
        // count.
        if (stack_.back().type == Frame::Type::Skip) ++stack_.back().open;
        else stack_.push_back({.type = Frame::Type::Skip, .open = 1});
        return true;
      case Slot::What::TooMany: return too_many(sl, ec);
      case Slot::What::Record: {
        void* target = nullptr;
        // Apart from the top level, a Record slot comes only from a List frame, so the new record
        // is appended to that frame's vector.
        if (stack_.empty()) target = &manifest;
        else if (sl.rec == Rec::InstallMode)
          target = &static_cast<std::vector<InstallMode>*>(stack_.back().target)->emplace_back();
        else target = &static_cast<std::vector<Pkg>*>(stack_.back().target)->emplace_back();
        stack_.push_back({.type = is_array ? Frame::Type::Array : Frame::Type::Object, .rec = sl.rec, .target = target});
        return true;
      }
      case Slot::What::Field:
        // A list given as an object, or a scalar field given any container, fails here. For
        // example, an array for a Text field gives "invalid type: sequence, expected a string".
        if (is_array && (sl.kind == Kind::TextList || sl.kind == Kind::ModeList || sl.kind == Kind::PkgList)) {
          void* list = field_target();
          stack_.push_back({.type = Frame::Type::List, .list = sl.kind, .target = list});
          return true;
        }
        return wrong_type(sl, is_array ? "sequence" : "map", ec);
    }
    return true;
  }

  bool end_container(json::error_code& ec) {
    --depth_;
    Frame& f = stack_.back();
    switch (f.type) {
      case Frame::Type::Skip:
        // The Skip frame stays until its outermost container closes.
        if (--f.open > 0) return true;
        break;
      case Frame::Type::Object: {
        const auto fields = info(f.rec).fields;
        for (std::size_t i = 0; i < fields.size(); ++i)
          if (fields[i].needed_in_object && !(f.seen & (1u << i)))
            return fail("missing field `" + std::string(fields[i].key) + "`", ec);
        break;
      }
      case Frame::Type::Array: {
        const auto fields = info(f.rec).fields;
        // The loop reports the position of the first required field still missing, not the count
        // of values given.
        for (std::size_t i = f.index; i < fields.size(); ++i)
          if (fields[i].needed_in_array)
            return fail("invalid length " + std::to_string(i) + ", expected " + std::string(info(f.rec).length_desc),
                        ec);
        break;
      }
      case Frame::Type::List: break;
    }
    // The parent's field is complete once this container closes.
    stack_.pop_back();
    return value_done();
  }

  bool on_number(json::string_view last, json::error_code& ec) {
    const Slot sl = slot();
    if (sl.what == Slot::What::Skip) return skipped_scalar();
    number_.append(last.data(), last.size());
    const std::string raw = std::move(number_);
    number_.clear();
    // Only the raw text decides, so "1e3" counts as floating point even though its value is whole.
    const bool integral = raw.find_first_of(".eE") == std::string::npos;
    if (sl.what == Slot::What::Field && (sl.kind == Kind::U64 || sl.kind == Kind::Usize)) {
      const std::string_view expected = expected_desc(sl.kind);
      if (!integral) return fail("invalid type: floating point `" + raw + "`, expected " + std::string(expected), ec);
      std::uint64_t n = 0;
      // A partly parsed or overflowing number is refused. For example, "18446744073709551616"
      // gives "invalid value: integer ..., expected u64".
      const auto [end, err] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
      // from_chars takes no sign, so -1 and -0 are refused here too.
      const bool fits = err == std::errc() && end == raw.data() + raw.size() &&
                        (sl.kind == Kind::U64 || n <= std::numeric_limits<std::size_t>::max());
      if (!fits) return fail("invalid value: integer `" + raw + "`, expected " + std::string(expected), ec);
      if (sl.kind == Kind::U64) *static_cast<std::uint64_t*>(field_target()) = n;
      else *static_cast<std::size_t*>(field_target()) = static_cast<std::size_t>(n);
      return value_done();
    }
    // A number where a string, boolean, list or record was expected is named as an integer or a
    // floating point, with its raw text.
    return wrong_type(sl, (integral ? "integer `" : "floating point `") + raw + "`", ec);
  }
};

// Line and column (1-based, bytes) of the byte at `offset`.
ManifestDecodeError at(std::string description, std::string_view doc, std::size_t offset) {
  ManifestDecodeError e{std::move(description), 1, 1};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start + 1;
  return e;
}

std::string reader_description(const json::error_code& ec) {
  // Common parser errors get fixed phrases. All others use the error code's own message.
  if (ec == json::error::incomplete) return "unexpected end of input";
  if (ec == json::error::syntax) return "syntax error";
  if (ec == json::error::too_deep) return "recursion limit exceeded";
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate)
    return "invalid surrogate in escape";
  return ec.message();
}

}  // namespace

std::string ManifestDecodeError::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Manifest, ManifestDecodeError> decode_manifest(std::string_view document) {
  json::parse_options options;
  options.max_depth = DEPTH_LIMIT * 2;  // the handler's own limit comes first
  options.allow_invalid_utf8 = true;    // checked by the handler, for kept texts and keys only
  json::basic_parser<ManifestHandler> parser(options);
  json::error_code ec;
  // more=false means the input must hold a complete document. used tells where the parser stopped,
  // which gives the error position.
  const std::size_t used = parser.write_some(false, document.data(), document.size(), ec);
  if (ec) {
    auto& handler = parser.handler();
    // After a handler refusal the handler's message is used. Otherwise the parser's error is
    // described.
    return std::unexpected(at(handler.error ? *handler.error : reader_description(ec), document, used));
  }
  // Text left after the document is refused, at the offset where parsing stopped.
  if (used < document.size()) return std::unexpected(at("trailing characters", document, used));
  return std::move(parser.handler().manifest);
}

}  // namespace vt
