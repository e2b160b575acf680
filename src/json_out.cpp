/*
 * Writes compact JSON text by appending to a string. ObjectWriter starts its buffer with "{" and
 * puts a comma before every member but the first. finish adds the closing brace and moves the
 * buffer out, so it must come last and be called once. Numbers go through append_double and
 * append_uint, which number and the writer share.
 */
#include "json_out.hpp"

#include <charconv>
#include <cmath>

namespace vt::json {

void append_double(std::string& out, double value) {
  // JSON has no NaN or infinity, so these values become null.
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

std::string number(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

// first_ makes the comma a separator: keys a then b give {"a":…,"b":…}.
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

// json_value is inserted as given, so it must already be one complete JSON value.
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
