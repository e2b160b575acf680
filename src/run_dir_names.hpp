#pragma once
// The names that a run folder gives its own entries. The install script spells the
// log and the unpack area in its own text; a package copy must never take any of them.
#include <string_view>

namespace vt {

// run_dir is created as <temp dir>/RUN_DIR_PREFIX<random>.
inline constexpr std::string_view RUN_DIR_PREFIX = "valtorine-setup-";
inline constexpr std::string_view SCRIPT_FILE_NAME = "valtorine-install.sh";
inline constexpr std::string_view SCRIPT_LOG_FILE_NAME = "valtorine-setup-install.log";
inline constexpr std::string_view EXTRACT_DIR_NAME = "vt-extract";
// Followed by the installer's process id.
inline constexpr std::string_view ICON_STAGE_PREFIX = "valtorine-icons-stage-";

inline bool is_run_dir_name(std::string_view file) {
  return file == SCRIPT_FILE_NAME || file == SCRIPT_LOG_FILE_NAME || file == EXTRACT_DIR_NAME ||
         file.starts_with(ICON_STAGE_PREFIX);
}

}  // namespace vt
