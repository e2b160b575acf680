/*
 * Copies the hicolor icon trees shipped inside package files into the user's own icon folder.
 * install_hicolor_icons unpacks every package with dpkg-deb into one staging folder under the run
 * folder, then hands its usr/share/icons/hicolor tree to copy_dir_recursive, which walks it
 * through copy_tree, following links and counting the regular files copied. Problems are only
 * logged through the event sink; nothing is returned to the caller.
 */
#include "hicolor_icons.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "file_io.hpp"
#include "process.hpp"
#include "run_dir_names.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "user_dirs.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

using FolderId = std::pair<dev_t, ino_t>;

Result<std::uint64_t> copy_tree(const fs::path& from, const fs::path& to, std::vector<FolderId>& ancestors) {
  const auto st = status_of(from, Links::Follow);
  if (!st) return fail(os_error_text(errno));
  if (!S_ISDIR(st->st_mode)) {
    if (!S_ISREG(st->st_mode)) return fail(shown(from) + ": not a regular file");
    // The user's own icon is rewritten in place; whatever else stands there is replaced.
    if (auto copied = copy_regular_file(from, to, Links::Follow, Existing::Rewrite); !copied)
      return fail(copied.error().text);
    return 1;
  }

  // A link back to a folder that is being copied around it would recurse without end:
  // such an entry is left out, and everything else of the tree is still copied.
  const FolderId id{st->st_dev, st->st_ino};
  for (const auto& a : ancestors)
    if (a == id) return 0;

  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(os_error_text(ec));

  fs::directory_iterator it(from, ec);
  if (ec) return fail(os_error_text(ec));
  // A folder stays in ancestors only while its own entries are copied, so a folder reached twice
  // through links that do not lead around it is copied both times.
  ancestors.push_back(id);
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    auto copied = copy_tree(from / name, to / name, ancestors);
    if (!copied) {
      ancestors.pop_back();
      return copied;
    }
    count += *copied;
  }
  ancestors.pop_back();
  // A failed step of the iterator ends the loop just like its end; ec tells the two apart.
  if (ec) return fail(os_error_text(ec));
  return count;
}

}  // namespace

Result<std::uint64_t> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::vector<FolderId> ancestors;
  return copy_tree(from, to, ancestors);
}

void install_hicolor_icons(EventSink& app, const std::vector<fs::path>& package_files, const fs::path& run_dir) {
  emit_setup_log(app, "安装用户级 hicolor 图标…");
  auto warn = [&](const std::string& text) { emit_setup_log(app, "  [icons] 警告（不阻安装）: " + text); };

  auto home = home_dir();
  if (!home) return warn("HOME 未设置");

  // The process id in the name keeps runs sharing run_dir apart; a stage left under the same name
  // is removed before use.
  const fs::path stage = run_dir / (std::string(ICON_STAGE_PREFIX) + std::to_string(::getpid()));
  remove_tree(stage);
  {
    std::error_code ec;
    fs::create_directories(stage, ec);
    if (ec) return warn("创建 stage 目录失败: " + os_error_text(ec));
  }

  // All packages unpack into the same stage, so a later package's file replaces an earlier one at
  // the same path; a package that fails is logged and the rest still unpack.
  for (const auto& pkg : package_files) {
    auto run = run_captured({"dpkg-deb", "-x", pkg.string(), stage.string()});
    if (!run) {
      emit_setup_log(app, "  [icons] dpkg-deb 调用失败（跳过）: " + run.error());
    } else if (!run->success()) {
      emit_setup_log(app, "  [icons] dpkg-deb -x 失败（跳过）: " + shown(pkg) + " -> " +
                              std::string(trim(utf8_lossy(run->err))));
    }
  }

  const fs::path staged_icons = stage / "usr/share/icons/hicolor";
  std::error_code ec;
  if (!exists(staged_icons, Links::Follow)) {
    remove_tree(stage);
    emit_setup_log(app, "  [icons] deb 内未找到 hicolor 图标，跳过");
    return;
  }

  const fs::path user_icons = *home / ".local/share/icons/hicolor";
  fs::create_directories(user_icons, ec);
  if (auto copied = copy_dir_recursive(staged_icons, user_icons))
    emit_setup_log(app, "  [icons] 已拷 " + std::to_string(*copied) + " 个图标到 " + shown(user_icons));
  else
    emit_setup_log(app, "  [icons] 拷图标失败（不阻安装）: " + copied.error());
  (void)run_captured({"gtk-update-icon-cache", "-f", "-t", user_icons.string()});
  remove_tree(stage);
}

}  // namespace vt
