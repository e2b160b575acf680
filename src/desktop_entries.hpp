/*
 * Declares the functions that place desktop and application-menu shortcut files, logging each
 * written file through an EventSink.
 */
#pragma once
// Desktop shortcuts and application-menu entries.
#include <filesystem>
#include <optional>
#include <string_view>

#include "events.hpp"

namespace vt {

void install_desktop_entries(EventSink& app);
std::optional<std::filesystem::path> find_desktop_dir();
void write_shortcut_files(EventSink& app, std::string_view entry, std::string_view desktop_name,
                          std::string_view menu_name);

}  // namespace vt
