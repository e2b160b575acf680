#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error is the
// user-facing text (mostly Chinese phrases with the underlying cause appended).
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>

namespace vt {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "{message} (os error {n})", the form in which operating-system failures reach the user.
inline std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vt
