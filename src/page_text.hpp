#pragma once
// What both the installer and the web-view layer put into the page: texts quoted as
// JSON strings, and the names events travel under. One rule each, so that whatever the
// installer sends, the layer passes on as it is.
#include <string>
#include <string_view>

namespace vt {

namespace json {

// `text` as a JSON string: the quotation mark, the backslash and control characters
// escaped (NUL as \u0000, so nothing a JSON string can carry is lost), every other
// character unescaped; each maximal invalid UTF-8 part becomes one U+FFFD, since a
// text that is not UTF-8 is not JSON and the page would never receive it.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

}  // namespace json

// Whether an event name may be emitted or listened to: letters, digits, '-', '/', ':'
// and '_', at least one.
bool is_valid_event_name(std::string_view name);

}  // namespace vt
