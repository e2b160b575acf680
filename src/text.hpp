#pragma once
// Small text helpers shared by the backend.
#include <string>
#include <string_view>

namespace vt {

// Every occurrence of `from` (never empty) replaced by `to`, from left to right; a
// replacement is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Without ASCII white space (blank, tab, line feed, carriage return, form feed,
// vertical tab) at either end.
std::string_view trim(std::string_view text);

// Whether the texts are equal when ASCII letters are compared without case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace vt
