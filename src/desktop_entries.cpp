/*
 * Writes two desktop-entry files, one for the gateway launcher and one for the client, into the
 * user's desktop folder and into ~/.local/share/applications, after deleting older shortcut names
 * from both places. Each entry's Exec line starts with `env` and the LAUNCH_ENV pairs, so a
 * program started from a shortcut sees the same variables launch_app sets. Each file written is
 * reported through emit_setup_log, and a failed write is skipped without a report.
 */
#include "desktop_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <system_error>

#include "file_io.hpp"
#include "product.hpp"
#include "utf8.hpp"
#include "user_dirs.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

// The same environment that launch_app gives a launched program.
const std::string& env_prefix() {
  // Built once, on first use; for pairs A=1 and B=2 it is "env A=1 B=2".
  static const std::string prefix = [] {
    std::string s = "env";
    for (const auto& [name, value] : LAUNCH_ENV) s += " " + std::string(name) + "=" + std::string(value);
    return s;
  }();
  return prefix;
}

constexpr std::array<std::string_view, 4> LEGACY_SHORTCUT_NAMES = {
    "Valtorine Gateway.desktop", "Valtorine.desktop", "瓦托林 网关.desktop", "瓦托林.desktop"};

struct EntryFields {
  // `program` is followed by `arguments` when there are any.
  std::string_view name, comment, program, arguments, icon, categories, wm_class;
};

// An empty `arguments` adds no trailing space, so GATEWAY_ENTRY's Exec line ends with
// GATEWAY_LAUNCHER while CLIENT_ENTRY's ends with "--ensure-launcher".
std::string desktop_entry(const EntryFields& f) {
  std::string s = "[Desktop Entry]\nType=Application\n";
  s += "Name=" + std::string(f.name) + "\n";
  s += "Comment=" + std::string(f.comment) + "\n";
  s += "Exec=" + env_prefix() + " " + std::string(f.program);
  if (!f.arguments.empty()) s += " " + std::string(f.arguments);
  s += "\n";
  s += "Icon=" + std::string(f.icon) + "\n";
  s += "Terminal=false\n";
  s += "Categories=" + std::string(f.categories) + "\n";
  s += "StartupNotify=true\n";
  s += "StartupWMClass=" + std::string(f.wm_class) + "\n";
  return s;
}

const EntryFields GATEWAY_ENTRY{"valtorine-gateway", "Valtorine Gateway 控制台", GATEWAY_LAUNCHER, "",
                                "valtorine-gateway", "Network;Development;", "valtorine-launcher"};
const EntryFields CLIENT_ENTRY{"valtorine", "Valtorine 智能桌面终端", CLIENT_PROGRAM, "--ensure-launcher",
                               "valtorine-next", "Network;Office;Education;", "valtorine"};

void remove_legacy_entries(const fs::path& dir) {
  for (std::string_view name : LEGACY_SHORTCUT_NAMES) {
    std::error_code ec;
    // Removal errors are swallowed, so a name that cannot be removed stays behind without a
    // report.
    if (exists(dir / name, Links::Follow)) fs::remove(dir / name, ec);
  }
}

}  // namespace

// Prefers an existing 桌面 folder, then an existing Desktop. When neither exists it still gives
// home/Desktop, which write_shortcut_files creates. There is no path only when home_dir has none.
std::optional<fs::path> find_desktop_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  for (const char* name : {"桌面", "Desktop"})
    if (exists(*home / name, Links::Follow)) return *home / name;
  return *home / "Desktop";
}

void write_shortcut_files(EventSink& app, std::string_view entry, std::string_view desktop_name,
                          std::string_view menu_name) {
  if (auto desktop = find_desktop_dir()) {
    std::error_code ec;
    fs::create_directories(*desktop, ec);
    const fs::path file = *desktop / desktop_name;
    // The desktop copy gets exactly 0755 whatever the umask, and a failed create_directories above
    // just makes this write fail silently. The menu copy below gets 0666 less the umask, or keeps
    // the bits of a file rewritten in place.
    if (write_whole_file(file, entry, 0755, Bits::Exact)) {
      emit_setup_log(app, "[快捷方式] 桌面: " + utf8_lossy(file.native()));
    }
  }
  if (auto home = home_dir()) {
    const fs::path menu = *home / ".local/share/applications";
    std::error_code ec;
    fs::create_directories(menu, ec);
    const fs::path file = menu / menu_name;
    if (write_whole_file(file, entry, 0666)) emit_setup_log(app, "[快捷方式] 应用菜单: " + utf8_lossy(file.native()));
  }
}

void install_desktop_entries(EventSink& app) {
  if (auto desktop = find_desktop_dir()) remove_legacy_entries(*desktop);
  if (auto home = home_dir()) remove_legacy_entries(*home / ".local/share/applications");
  write_shortcut_files(app, desktop_entry(GATEWAY_ENTRY), "valtorine-gateway.desktop", "valtorine-gateway.desktop");
  write_shortcut_files(app, desktop_entry(CLIENT_ENTRY), "valtorine.desktop", "valtorine-next.desktop");
}

}  // namespace vt
