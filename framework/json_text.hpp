#pragma once
// Checks for text that is spliced into scripts run in the page: one bad value would
// otherwise break a whole delivery. Texts are quoted as page_text.hpp says.
#include <string_view>

#include "page_text.hpp"

namespace vtfw {

// Whether `text` is exactly one well-formed JSON value in valid UTF-8.
bool is_json_text(std::string_view text);

}  // namespace vtfw
