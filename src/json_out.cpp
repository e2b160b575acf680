#include "json_out.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utf8.hpp"

namespace vt::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // A payload that is not valid UTF-8 is not JSON, and the page would never receive
  // it; texts from tools and file names may hold any bytes.
  std::string valid;
  if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    valid = utf8_lossy(text);
    text = valid;
  }
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // to_chars writes integral values without a fraction ("60"), which is still a
  // JSON number that reads back as the same double.
  (void)ec;
}

void append_uint(std::string& out, std::uint64_t value) { out += std::to_string(value); }

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string number(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_string(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view value) {
  key(k);
  append_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::opt_str(std::string_view k, const std::optional<std::string>& value) {
  key(k);
  if (value) append_string(out_, *value);
  else out_ += "null";
  return *this;
}

ObjectWriter& ObjectWriter::uint(std::string_view k, std::uint64_t value) {
  key(k);
  append_uint(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::dbl(std::string_view k, double value) {
  key(k);
  append_double(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_value) {
  key(k);
  out_ += json_value;
  return *this;
}

std::string ObjectWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace vt::json
