#pragma once
// The argument record of start_install and its decoder.
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace boost::json {
class value;
}

namespace vt {

inline constexpr std::uint16_t DEFAULT_GATEWAY_PORT = 18789;
inline std::string default_install_mode() { return "deb"; }

struct InstallArgs {
  std::string mode = default_install_mode();
  std::uint16_t gateway_port = DEFAULT_GATEWAY_PORT;
};

// From an object ({"mode": …, "gateway_port": …}, other keys ignored) or an array of
// at most two values in that order; missing values take their defaults. The error is
// the reason shown inside the bridge's argument error.
Result<InstallArgs> decode_install_args(const boost::json::value& value);
Result<InstallArgs> decode_install_args_json(std::string_view json_text);

// The value under `key` of a command's argument object (JSON text), or the reason it
// cannot be had.
Result<boost::json::value> command_argument(std::string_view args_json, std::string_view key);

// A short description of a JSON value's kind for reasons: "null", "a string", …
std::string describe_json(const boost::json::value& value);

}  // namespace vt
