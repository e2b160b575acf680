#pragma once
// Checks and quoting for text that is spliced into scripts run in the page: one bad
// value would otherwise break a whole delivery.
#include <string>
#include <string_view>

namespace vtfw {

// Whether `text` is exactly one well-formed JSON value in valid UTF-8.
bool is_json_text(std::string_view text);

// `text` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
std::string json_quote(std::string_view text);

}  // namespace vtfw
