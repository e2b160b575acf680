/*
 * Decodes UTF-8 one sequence at a time. first_utf8_char checks the lead byte and narrows the range
 * allowed for the second byte. is_valid_utf8 and utf8_lossy both walk the input by the lengths it
 * returns, so each invalid part is skipped whole.
 */
#include "utf8.hpp"

namespace vt {

Utf8Char first_utf8_char(std::string_view s) {
  // Reading past the end yields 0, which fails every continuation check, so a sequence cut off by
  // the end of the input comes out invalid.
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = byte(0);
  if (c < 0x80) return {1, true, c};
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;  // no overlong forms
  else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;  // nothing above U+10FFFF
  else return {1, false, 0xFFFD};
  // Keeps only the payload bits of the lead byte: for len 2 the mask 0x7F >> 2 is 0x1F, five bits.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned b = byte(k);
    const bool fits = k == 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xBF;
    // The valid prefix so far is one maximal invalid part.
    if (!fits) return {k, false, 0xFFFD};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, true, cp};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = first_utf8_char(s.substr(i));
    if (!ch.valid) return false;
    i += ch.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = first_utf8_char(s.substr(i));
    if (ch.valid) out.append(s.substr(i, ch.length));
    else out += "\xEF\xBF\xBD";
    i += ch.length;
  }
  return out;
}

}  // namespace vt
