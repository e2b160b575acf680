/*
 * Builds new or narrowed text and never changes its input: replacements go into a fresh string,
 * trim returns a view into the caller's text, and case folding covers only ASCII A to Z.
 */
#include "text.hpp"

namespace vt {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes after each match, so "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  // first was found, so find_last_not_of cannot be npos here.
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace vt
