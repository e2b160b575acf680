/*
 * Runs the root half of setup in a fixed order: a private run folder, hashed copies of the
 * verified packages in it, an install script rendered from the embedded template, its run through
 * pkexec with output logged line by line, and a check for the launcher. Each stage returns a
 * Result, and run_privileged_install stops at the first error, passing its text on unchanged. The
 * run folder and the staged copies are handed back so later steps read the copies.
 */
#include "privileged_step.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "file_io.hpp"
#include "folder_trust.hpp"
#include "process.hpp"
#include "progress_marks.hpp"
#include "sha256.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "user_dirs.hpp"

namespace vt {

namespace fs = std::filesystem;

constexpr std::string_view COMMON_HINT = "常见原因：取消了密码框、依赖仓库不可达、版本不兼容。请看上方日志。";
constexpr std::string_view VERIFY_HINT =
    "安装后验证失败：launcher 未就位。\n"
    "- KARE 分支失败：检查 deb 包内 /opt/valtorine-gateway/launcher 是否存在\n"
    "- 标准分支失败：可能 dpkg lock 占用、依赖缺失、glibc 不兼容\n"
    "修复方法：终端运行\n"
    "  sudo pkill -9 -f prerm\n"
    "  sudo dpkg --configure -a\n"
    "然后重新运行 setup。";
constexpr std::string_view LAUNCHER_MISSING_HINT =
    "安装后未找到 /opt/valtorine-gateway/launcher。\n"
    "可能原因：dpkg lock 被旧进程占用、postinst 未正常执行。\n"
    "修复：终端运行 sudo pkill -9 -f prerm; sudo dpkg --configure -a 后重试。";
// The hints spell the launcher path out; this compile-time check keeps them in step with
// GATEWAY_LAUNCHER.
static_assert(VERIFY_HINT.contains(GATEWAY_LAUNCHER) && LAUNCHER_MISSING_HINT.contains(GATEWAY_LAUNCHER));

namespace {

constexpr std::string_view BOX_LINES[] = {
    "┌─ 系统安装阶段 ─",
    "│ 正在调用 pkexec 弹出管理员密码框（PolicyKit）",
    "│ 输入密码后将以 root 权限执行安装",
    "│ 脑后台会自动识别：",
    "│   - 麒麟 V11 KARE（ostree+kare_shadow）→ dpkg-deb -x 解压覆盖 /opt",
    "│   - 普通 Debian/Ubuntu/统信/麒麟 V10 → dpkg -i 标准安装",
    "└─────────────────",
};

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // Every code point with the White_Space property, so U+00A0 or U+3000 make a line blank just as
  // ASCII spaces do.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view line) {
  // Steps by each character's encoded length; an empty line has no characters and counts as blank.
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Char ch = first_utf8_char(line.substr(i));
    if (!is_white_space(ch.code_point)) return false;
    i += ch.length;
  }
  return true;
}

}  // namespace

Result<fs::path> create_run_dir(EventSink& app, const fs::path& fallback) {
  // Root runs the script in this folder: it may only lie where no other user can move it away.
  auto base = safe_temp_folder(fallback);
  if (!base) return fail("创建临时目录失败: " + base.error());
  // passed_over holds why the temporary folder was rejected when the fallback was taken instead;
  // only that case is logged.
  if (base->passed_over)
    emit_setup_log(app, "[临时] 临时目录 " + path_text(temp_dir()) + " 不可用（" + *base->passed_over + "），改用 " +
                            path_text(base->dir));
  auto made = make_private_folder(base->dir, RUN_DIR_PREFIX);
  if (!made) return fail("创建临时目录失败: " + made.error());
  return *made;
}

Result<std::vector<fs::path>> stage_debs_in_tmp(EventSink& app, const std::vector<VerifiedPackage>& verified_files,
                                                const fs::path& run_dir) {
  std::vector<fs::path> staged;
  staged.reserve(verified_files.size());
  for (const auto& [src, sha256] : verified_files) {
    // Only the source's file name is kept, so each copy sits directly in run_dir; a name that is
    // not valid UTF-8 is repaired first.
    fs::path dst = run_dir / utf8_lossy(src.filename().native());
    emit_setup_log(app, "  [复制] " + path_text(src) + " → " + path_text(dst));
    // Only bytes that match the manifest may stay where root reads them.
    auto digest = copy_file_hashed(src, dst);
    if (!digest) return fail("复制 deb 到 /tmp 失败: " + path_text(src) + " -> " + digest.error());
    // The digest covers the bytes as they were written, so a cache file changed after verification
    // is caught here; the copy is unlinked before failing.
    if (*digest != sha256) {
      ::unlink(dst.c_str());
      return fail("复制 deb 到 /tmp 失败: " + path_text(src) + " -> 副本的 sha256 与清单不一致（清单: " + sha256 +
                  "，副本: " + *digest + "）");
    }
    staged.push_back(std::move(dst));
  }
  return staged;
}

// Wraps in single quotes and turns each ' into '\'' (close, escaped quote, reopen): a/b'c becomes
// 'a/b'\''c'.
std::string shell_quote(std::string_view path) { return "'" + replace_all(path, "'", "'\\''") + "'"; }

std::string render_script_text(const std::vector<fs::path>& staged, std::string_view mode) {
  std::string debs;
  // The real bytes, not the shown text: the script must name the files that exist.
  for (const auto& p : staged) {
    if (!debs.empty()) debs += ' ';
    debs += shell_quote(p.native());
  }
  // Each placeholder is replaced wherever it appears in the template; the package words are one
  // space-separated list of quoted paths.
  return replace_all(replace_all(INSTALL_SCRIPT_TEMPLATE, "__DEBS__", debs), "__MODE__", mode);
}

Result<fs::path> render_install_script(EventSink& app, const std::vector<fs::path>& staged, std::string_view mode,
                                       const fs::path& run_dir) {
  std::string text = render_script_text(staged, mode);
  fs::path script = run_dir / SCRIPT_FILE_NAME;
  // bash reads the script as its argument, so bits that cannot be set cost nothing.
  if (auto written = write_whole_file(script, text, 0755, Bits::Exact); !written)
    return fail("写安装脚本到 " + path_text(script) + " 失败: " + written.error());
  emit_setup_log(app, "  [脚本] 已写 " + path_text(script) + " (" + std::to_string(text.size()) + " bytes)");
  return script;
}

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    if (!is_blank(line)) lines.emplace_back(line);
  };
  std::size_t pos = 0;
  // Each line feed ends a line and a carriage return just before it is dropped, so "a\r\n\r\nb"
  // gives two lines, a and b.
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    keep(line);
  }
  if (pos < text.size()) keep(text.substr(pos));
  return lines;
}

std::string install_failure_text(std::optional<int> exit_code) {
  // Only exit code 99 gets the verification hint; any other code, and a signal (no code, shown as
  // exit=-1), gets the common one.
  std::string_view hint = exit_code == VERIFY_EXIT_CODE ? VERIFY_HINT : COMMON_HINT;
  return "安装失败（exit=" + std::to_string(exit_code.value_or(-1)) + "）。" + std::string(hint);
}

Status run_install_script(EventSink& app, const fs::path& script) {
  // bash gets the script path as its argument, so the script need not be executable; pkexec asks
  // for the password and runs bash as root.
  auto run = run_captured({"pkexec", "bash", script.native()});
  if (!run) return fail("pkexec 调用失败（请确认已安装 policykit-1 / polkit）: " + run.error());
  // Both streams are captured whole and logged only after the script ends, standard output first.
  for (auto& line : output_lines(utf8_lossy(run->out))) emit_setup_log(app, "  " + line);
  for (auto& line : output_lines(utf8_lossy(run->err))) emit_setup_log(app, "  [stderr] " + line);
  if (!run->success()) return fail(install_failure_text(run->exit_code));
  return {};
}

Result<InstalledRun> run_privileged_install(EventSink& app, const std::vector<VerifiedPackage>& verified_files,
                                            const std::string& mode, const CancelFlag& cancel_flag) {
  return run_privileged_install(app, verified_files, mode, cancel_flag, GATEWAY_LAUNCHER);
}

Result<InstalledRun> run_privileged_install(EventSink& app, const std::vector<VerifiedPackage>& verified_files,
                                            const std::string& mode, const CancelFlag& cancel_flag, const fs::path& launcher) {
  if (is_cancelled(cancel_flag)) return fail(std::string(CANCELLED_TEXT));
  emit_setup_status(app, "准备安装…");
  emit_setup_progress(app, PROGRESS_PREPARE);

  auto run_dir = create_run_dir(app);
  if (!run_dir) return fail(run_dir.error());
  auto staged = stage_debs_in_tmp(app, verified_files, *run_dir);
  if (!staged) return fail(staged.error());

  emit_setup_status(app, "请在弹出的密码框输入管理员密码...");
  for (auto line : BOX_LINES) emit_setup_log(app, std::string(line));

  auto script = render_install_script(app, *staged, mode, *run_dir);
  if (!script) return fail(script.error());
  if (auto ran = run_install_script(app, *script); !ran) return fail(ran.error());

  emit_setup_log(app, "✓ 安装完成");
  emit_setup_progress(app, PROGRESS_INSTALLED);

  // Checked after a zero exit, so a script that reports success without placing the launcher still
  // fails; Links::Follow accepts a launcher reached through a link.
  if (!exists(launcher, Links::Follow)) return fail(std::string(LAUNCHER_MISSING_HINT));
  return InstalledRun{std::move(*run_dir), std::move(*staged)};
}

}  // namespace vt
