#pragma once
// Checks and quoting for text that is spliced into scripts run in the page: one bad
// value would otherwise break a whole delivery.
#include <string>
#include <string_view>

namespace vtfw {

// Whether `text` is exactly one well-formed JSON value in valid UTF-8.
bool is_json_text(std::string_view text);

// `text` as a JSON string literal, NUL kept as \u0000; each maximal invalid UTF-8
// part becomes one U+FFFD.
std::string json_quote(std::string_view text);

}  // namespace vtfw
