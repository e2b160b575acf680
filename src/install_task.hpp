#pragma once
// The installation engine's frame: the task spawned by start_install.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "events.hpp"
#include "privileged_step.hpp"
#include "product.hpp"
#include "result.hpp"

namespace vt {

// Where the engine looks for things outside the user's directories. The defaults
// are the real ones; tests point them into temporary folders, since they can
// neither move their own executable nor install into /opt.
struct EngineLocations {
  // Offline packages are looked for in "packages" here; none: the running
  // executable's folder.
  std::optional<std::filesystem::path> program_dir;
  std::filesystem::path launcher = GATEWAY_LAUNCHER;
  // The installed gateway the configuration templates are read from.
  std::filesystem::path templates_root = INSTALL_ROOT;
};

// Runs one whole installation and always ends with exactly one "setup-done".
void install_task(std::shared_ptr<EventSink> app, std::string mode, std::uint16_t gateway_port, CancelFlag cancel_flag);
// The same with other locations (a distinct name, so that install_task stays one
// function that can be handed to a thread).
void install_task_with_locations(std::shared_ptr<EventSink> app, std::string mode, std::uint16_t gateway_port,
                                 CancelFlag cancel_flag, const EngineLocations& where);

Result<std::string> run_deb_install(std::string mode, std::uint16_t gateway_port, EventSink& app,
                                    const CancelFlag& cancel_flag);
Result<std::string> run_deb_install(std::string mode, std::uint16_t gateway_port, EventSink& app,
                                    const CancelFlag& cancel_flag, const EngineLocations& where);

// "packages" beside the program when it is a directory (links followed).
std::optional<std::filesystem::path> find_offline_packages_dir(const std::optional<std::filesystem::path>& program_dir);
// The download cache: "valtorine-setup" under the user's cache directory.
std::filesystem::path download_cache_dir();

}  // namespace vt
