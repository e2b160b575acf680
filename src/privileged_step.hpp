#pragma once
// Installing the verified packages as root: run_dir, the package copies, the
// rendered install script run through pkexec, and the launcher check.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "events.hpp"
#include "result.hpp"

namespace vt {

inline constexpr const char* GATEWAY_LAUNCHER = "/opt/valtorine-gateway/launcher";

// The whole step in its order, from the cancellation check to the launcher check.
// Gives run_dir on success.
Result<std::filesystem::path> run_privileged_install(EventSink& app, const std::vector<std::filesystem::path>& verified_files,
                                                     const std::string& mode, const CancelFlag& cancel_flag);

Result<std::filesystem::path> create_run_dir();
Result<std::vector<std::filesystem::path>> stage_debs_in_tmp(EventSink& app, const std::vector<std::filesystem::path>& verified_files,
                                                             const std::filesystem::path& run_dir);
std::string shell_quote(std::string_view path);
std::string render_script_text(const std::vector<std::filesystem::path>& staged, std::string_view mode,
                               const std::filesystem::path& run_dir);
Result<std::filesystem::path> render_install_script(EventSink& app, const std::vector<std::filesystem::path>& staged,
                                                    std::string_view mode, const std::filesystem::path& run_dir);
Status run_install_script(EventSink& app, const std::filesystem::path& script);

// The built-in template, embedded from install_script.sh at build time.
extern const std::string_view INSTALL_SCRIPT_TEMPLATE;

}  // namespace vt
