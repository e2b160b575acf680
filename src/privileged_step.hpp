#pragma once
// Installing the verified packages as root: run_dir, the package copies, the
// rendered install script run through pkexec, and the launcher check.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "events.hpp"
#include "folder_trust.hpp"
#include "product.hpp"
#include "result.hpp"
#include "run_dir_names.hpp"
#include "verified_package.hpp"

namespace vt {

// The script's verdict that one of its checks failed.
inline constexpr int VERIFY_EXIT_CODE = 99;

extern const std::string_view COMMON_HINT;
extern const std::string_view VERIFY_HINT;
extern const std::string_view LAUNCHER_MISSING_HINT;

// What a successful step leaves: run_dir, and in it the package copies that were hashed
// on their way in and installed, in the order of the packages. Whoever can write the
// cache may have changed it since, so later steps read these copies.
struct InstalledRun {
  std::filesystem::path run_dir;
  std::vector<std::filesystem::path> staged;
};

// The whole step in its order, from the cancellation check to the launcher check.
Result<InstalledRun> run_privileged_install(EventSink& app, const std::vector<VerifiedPackage>& verified_files,
                                            const std::string& mode, const CancelFlag& cancel_flag);
// The same with the launcher looked for elsewhere (tests cannot install into /opt).
Result<InstalledRun> run_privileged_install(EventSink& app, const std::vector<VerifiedPackage>& verified_files,
                                            const std::string& mode, const CancelFlag& cancel_flag,
                                            const std::filesystem::path& launcher);

// Inside the temporary folder when no other user controls it or a folder above it,
// else inside `fallback` (logged), which must pass the same rule.
Result<std::filesystem::path> create_run_dir(EventSink& app, const std::filesystem::path& fallback = SYSTEM_TEMP_DIR);
// Each copy is hashed on its way in and must match its package's digest: root installs
// these copies, and the cache may have changed since its verification.
Result<std::vector<std::filesystem::path>> stage_debs_in_tmp(EventSink& app, const std::vector<VerifiedPackage>& verified_files,
                                                             const std::filesystem::path& run_dir);
std::string shell_quote(std::string_view path);
// The script learns run_dir from its own location, so the text needs only the
// package words and the mode.
std::string render_script_text(const std::vector<std::filesystem::path>& staged, std::string_view mode);
Result<std::filesystem::path> render_install_script(EventSink& app, const std::vector<std::filesystem::path>& staged,
                                                    std::string_view mode, const std::filesystem::path& run_dir);
// Runs the script through pkexec, logs its output, and fails unless it exited with 0.
Status run_install_script(EventSink& app, const std::filesystem::path& script);

// The lines of one captured stream that reach the page: split at line feeds (one
// carriage return before each dropped), blank lines skipped, the rest unchanged.
std::vector<std::string> output_lines(std::string_view text);
// The step's error for a script that did not exit with 0; exit_code is none when
// a signal ended it.
std::string install_failure_text(std::optional<int> exit_code);

// The built-in template, embedded from install_script.sh at build time.
extern const std::string_view INSTALL_SCRIPT_TEMPLATE;

}  // namespace vt
