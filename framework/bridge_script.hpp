#pragma once
// The page side of the bridge (bridge.js, embedded at build time): defines
// HostBridge before the page's own scripts run.
#include <string_view>

namespace vtfw {
extern const std::string_view BRIDGE_SCRIPT;
}
