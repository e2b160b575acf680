#pragma once
// Text from bytes that may not be UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// The character at the start of non-empty bytes. When they do not start with a valid
// sequence, `length` is that of the maximal invalid part (at least 1) and `valid` is
// false; no overlong forms, surrogates or values past U+10FFFF are valid.
struct Utf8Char {
  std::size_t length;
  bool valid;
  char32_t code_point;  // U+FFFD when not valid
};
Utf8Char first_utf8_char(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 throughout (NUL is a character like any other).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid part with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vt
