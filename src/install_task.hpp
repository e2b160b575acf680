#pragma once
// The installation engine's frame: the task spawned by start_install.
#include <cstdint>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "events.hpp"
#include "result.hpp"

namespace vt {

inline constexpr const char* INSTALL_ROOT = "/opt/valtorine-gateway";

// Runs one whole installation and always ends with exactly one "setup-done".
void install_task(std::shared_ptr<EventSink> app, std::string mode, std::uint16_t gateway_port, CancelFlag cancel_flag);

Result<std::string> run_deb_install(std::string mode, std::uint16_t gateway_port, EventSink& app,
                                    const CancelFlag& cancel_flag);

}  // namespace vt
