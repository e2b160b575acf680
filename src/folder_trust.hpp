#pragma once
// Whether another local user can change what lies in a folder: root runs what the
// installer puts in its run folder, and the cache holds what root installs.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace vt {

inline constexpr const char* SYSTEM_TEMP_DIR = "/tmp";

// Why a folder is not the effective user's alone to change, or why it cannot be looked at.
struct FolderProblem {
  bool foreign;  // false: the folder could not be examined (the text is the system's)
  std::string text;
};

// The canonical path of dir when every folder from / down to it is owned by root or
// the effective user and each one that group or others may write has the sticky bit.
std::expected<std::filesystem::path, FolderProblem> private_temp_folder(const std::filesystem::path& dir);

// Why the existing part of dir, or a folder or link above it, is owned by another
// user than root and the effective user; none when it is not. Write bits do not count.
std::optional<std::string> foreign_owner_reason(const std::filesystem::path& dir);

// The temporary folder that may hold the run's private folders: TMPDIR when it passes
// private_temp_folder, else `fallback`, which must pass it too.
struct TempFolder {
  std::filesystem::path dir;
  std::optional<std::string> passed_over;  // why TMPDIR was not used
};
Result<TempFolder> safe_temp_folder(const std::filesystem::path& fallback = SYSTEM_TEMP_DIR);

}  // namespace vt
