#pragma once
// Per-user hicolor icons unpacked from the installed packages.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "events.hpp"
#include "result.hpp"

namespace vt {

void install_hicolor_icons(EventSink& app, const std::vector<std::filesystem::path>& package_files,
                           const std::filesystem::path& run_dir);
Result<std::uint64_t> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vt
