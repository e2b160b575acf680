#pragma once
// A small compact JSON writer: members are written in the order the caller gives,
// texts as page_text.hpp quotes them, floats in the shortest round-trip form and
// non-finite floats as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page_text.hpp"

namespace vt::json {

void append_double(std::string& out, double value);
void append_uint(std::string& out, std::uint64_t value);

std::string number(double value);

// Builds one compact JSON object member by member.
class ObjectWriter {
 public:
  ObjectWriter& str(std::string_view key, std::string_view value);
  ObjectWriter& opt_str(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& uint(std::string_view key, std::uint64_t value);
  ObjectWriter& dbl(std::string_view key, double value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& raw(std::string_view key, std::string_view json_value);
  std::string finish();

 private:
  void key(std::string_view k);
  std::string out_ = "{";
  bool first_ = true;
};

}  // namespace vt::json
