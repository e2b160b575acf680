#include "utf8.hpp"

namespace vt {

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
      if (!ok1) len = 0;
      else len = cont(i + 2) ? 3 : 0;
      if (!len) {  // maximal subpart: one replacement for the valid prefix
        out += "\xEF\xBF\xBD";
        i += ok1 ? 2 : 1;
        continue;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
      std::size_t good = !ok1 ? 1 : !cont(i + 2) ? 2 : !cont(i + 3) ? 3 : 4;
      if (good < 4) {
        out += "\xEF\xBF\xBD";
        i += good;
        continue;
      }
      len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace vt
