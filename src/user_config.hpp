#pragma once
// The user's gateway configuration under ~/.larkspin.
#include <cstdint>
#include <string>
#include <string_view>

#include "events.hpp"

namespace vt {

inline constexpr std::size_t TOKEN_LENGTH = 48;

void write_user_config(std::uint16_t gateway_port, EventSink& app);
std::string patch_gateway_config(std::string_view text, std::uint16_t port);
std::string generate_token();

}  // namespace vt
