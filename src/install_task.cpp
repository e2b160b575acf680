/*
 * Runs one deb-mode installation and reports it through the event sink.
 * install_task_with_locations is the thread entry: it calls run_deb_install, catches
 * std::exception, and turns the outcome into one setup-done event. run_deb_install works in
 * stages: look for offline packages, load the manifest, select and process the packages into
 * verified_files, run the privileged install, then do best-effort user setup. A failure before the
 * best-effort stage returns at once.
 */
#include "install_task.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include "desktop_entries.hpp"
#include "file_io.hpp"
#include "folder_trust.hpp"
#include "hicolor_icons.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "package_download.hpp"
#include "progress_marks.hpp"
#include "user_config.hpp"
#include "user_dirs.hpp"

namespace vt {

namespace fs = std::filesystem;

// Without a program folder there is no offline mode; "packages" must be a directory, and a symlink
// to one also counts.
std::optional<fs::path> find_offline_packages_dir(const std::optional<fs::path>& program_dir) {
  if (!program_dir) return std::nullopt;
  fs::path dir = *program_dir / "packages";
  if (is_directory(dir, Links::Follow)) return dir;
  return std::nullopt;
}

fs::path download_cache_dir() { return user_cache_dir() / "valtorine-setup"; }

Result<std::string> run_deb_install(std::string mode, std::uint16_t gateway_port, EventSink& app,
                                    const CancelFlag& cancel_flag) {
  return run_deb_install(std::move(mode), gateway_port, app, cancel_flag, EngineLocations{});
}

Result<std::string> run_deb_install(std::string mode, std::uint16_t gateway_port, EventSink& app,
                                    const CancelFlag& cancel_flag, const EngineLocations& where) {
  // Both overloads are public, so the mode is checked here as well as by the task.
  if (mode != "deb") return fail("run_deb_install 不支持模式: " + mode);

  // A: announcement and offline detection.
  static constexpr std::string_view OSTREE_NOTICE =
      "[提示] 检测到 /run/ostree-booted（麤麟 V11 KARE 等），本 setup 会自动走 dpkg-deb -x 覆盖路径";
  static_assert(OSTREE_NOTICE.contains(OSTREE_MARKER));
  if (exists(OSTREE_MARKER, Links::Follow)) emit_setup_log(app, std::string(OSTREE_NOTICE));
  emit_setup_log(app, "[模式] deb（同机）：将安装 valtorine-gateway + valtorine-next");
  const std::optional<fs::path> offline_dir =
      find_offline_packages_dir(where.program_dir ? where.program_dir : program_dir());
  if (offline_dir) {
    emit_setup_log(app, "[模式] 离线 deb 安装（检测到 packages/ 目录: " + offline_dir->string() + "）");
    emit_setup_status(app, "读取本地清单...");
  } else {
    emit_setup_log(app, "[模式] 在线 deb 安装");
    emit_setup_status(app, "拉取在线清单...");
  }
  emit_setup_progress(app, 0);

  // B: manifest.
  auto manifest = offline_dir ? load_local_manifest(*offline_dir) : fetch_online_manifest();
  if (!manifest) return fail(manifest.error());

  // C: selection and cache.
  const std::vector<Pkg> selected = packages_for_mode(*manifest, mode);
  // An empty selection is refused here, which also keeps the division for package_weight below
  // from having a zero count.
  if (selected.empty())
    return fail("manifest 中未提供适用于 " + mode + " 模式的包（请检查 manifest.json packages[].modes）");
  std::uint64_t total_size = 0;
  for (const Pkg& p : selected) total_size += p.size;
  emit_setup_log(app, "[清单] version=" + manifest->version + "  共 " + std::to_string(selected.size()) +
                          " 个 deb 包  合计 " + human_size(total_size));
  const fs::path wanted_cache = download_cache_dir();
  auto cache = claim_cache_folder(wanted_cache);
  if (!cache) return fail("创建缓存目录失败: " + cache.error());
  // passed_over holds the reason the wanted folder was refused; the install carries on in the
  // private folder that cache->dir names.
  if (cache->passed_over)
    emit_setup_log(app, "[缓存] 缓存目录 " + wanted_cache.string() + " 不可用（" + *cache->passed_over + "），改用私有目录 " +
                            cache->dir.string());
  // The mark after package i is (i + 1) times this, computed once.
  const double package_weight = DOWNLOAD_SHARE / static_cast<double>(selected.size());

  // D: packages.
  std::vector<VerifiedPackage> verified_files;
  // verified_files is handed over by pointer, so each successful process_package call fills the
  // vector that the privileged step reads next.
  PackageContext ctx{.base_url = manifest->base_url,
                     .cache_dir = cache->dir,
                     .offline_dir = offline_dir,
                     .app = &app,
                     .cancel_flag = cancel_flag,
                     .package_weight = package_weight,
                     .verified_files = &verified_files};
  // Packages are handled in manifest order, and the first failure stops the loop; i and the count
  // let each package set its own progress mark.
  for (std::size_t i = 0; i < selected.size(); ++i)
    if (auto st = process_package(selected[i], i, selected.size(), ctx); !st) return fail(st.error());

  // E-F: the privileged step, which opens with the last cancellation check.
  auto installed = run_privileged_install(app, verified_files, mode, cancel_flag, where.launcher);
  if (!installed) return fail(installed.error());

  // G-I: best effort from here on.
  write_user_config(gateway_port, app, where.templates_root);
  // No result of these three calls is checked here, so they do not change the outcome that is
  // reported.
  install_desktop_entries(app);
  // The icons come from the bytes root installed, not from the cache as it stands now.
  install_hicolor_icons(app, installed->staged, installed->run_dir);

  // J: end.
  emit_setup_progress(app, PROGRESS_DONE);
  emit_setup_status(app, "✓ deb 安装完成！");
  log::info("Setup (deb) 完成: " + std::to_string(verified_files.size()) + " → " + INSTALL_ROOT);
  // The install root is returned, and setup-done reports it as install_path.
  return std::string(INSTALL_ROOT);
}

void install_task(std::shared_ptr<EventSink> app, std::string mode, std::uint16_t gateway_port, CancelFlag cancel_flag) {
  install_task_with_locations(std::move(app), std::move(mode), gateway_port, std::move(cancel_flag), EngineLocations{});
}

void install_task_with_locations(std::shared_ptr<EventSink> app, std::string mode, std::uint16_t gateway_port,
                                 CancelFlag cancel_flag, const EngineLocations& where) {
  // Because outcome starts as a failure, every mode other than "deb" goes straight to a failing
  // setup-done.
  Result<std::string> outcome = fail("不支持的安装模式: " + mode);
  if (mode == "deb") {
    // The task runs on a thread of its own: whatever escapes the engine must still
    // end in "setup-done" rather than take the whole window down.
    try {
      outcome = run_deb_install(mode, gateway_port, *app, cancel_flag, where);
    } catch (const std::exception& e) {
      outcome = fail(std::string("内部错误: ") + e.what());
    }
  }
  if (outcome) {
    emit_setup_done(*app, DonePayload{.success = true, .error = std::nullopt, .install_path = *outcome, .mode = mode});
    return;
  }
  // The error goes to the setup log first and then into setup-done, so both carry the same text.
  emit_setup_log(*app, "[错误] " + outcome.error());
  emit_setup_done(*app, DonePayload{.success = false, .error = outcome.error(), .install_path = std::nullopt, .mode = mode});
}

}  // namespace vt
