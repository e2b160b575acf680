#pragma once
// Text from bytes that may not be UTF-8.
#include <string>
#include <string_view>

namespace vt {

// Decodes bytes as UTF-8, replacing each maximal invalid part with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vt
