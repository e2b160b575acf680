#pragma once
// The user's directories, resolved from the environment at each call.
#include <filesystem>
#include <optional>

namespace vt {

// HOME when set and not empty, else the password-database entry of the current user
// when that is not empty; otherwise none.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME when absolute, else home/.local/share, else "/tmp".
std::filesystem::path user_data_dir();
// XDG_CACHE_HOME when absolute, else home/.cache, else the temporary directory.
std::filesystem::path user_cache_dir();
// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir();
// The parent directory of the running executable's resolved path, if known.
std::optional<std::filesystem::path> program_dir();

}  // namespace vt
