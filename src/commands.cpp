/*
 * Holds the command bodies behind the page commands: a system probe reported as JSON, the mapping
 * from a launch target to its program, a detached launch of that program, and the decoding of
 * command arguments. launch_app chains launch_target_path into launch_program. launch_program
 * prepares every buffer before forking and forks twice, so the started program is never this
 * process's child. It learns of an exec failure through a close-on-exec pipe.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>

#include "file_io.hpp"
#include "json_out.hpp"
#include "process.hpp"
#include "user_dirs.hpp"

extern char** environ;

namespace vt {
namespace fs = std::filesystem;

std::string SystemCheckResult::to_json() const {
  return json::ObjectWriter()
      .boolean("bash", bash)
      .str("debBlockReason", deb_block_reason)
      .boolean("debBlocked", deb_blocked)
      .boolean("ostree", ostree)
      .boolean("pkexec", pkexec)
      .finish();
}

// deb_block_reason and deb_blocked keep their defaults, and pkexec is true only when `which
// pkexec` could be run and exited successfully.
SystemCheckResult check_system_result(const SystemProbePaths& paths) {
  SystemCheckResult r;
  r.ostree = exists(paths.ostree_marker, Links::Follow);
  auto which = run_captured({"which", "pkexec"});
  r.pkexec = which && which->success();
  r.bash = std::ranges::any_of(paths.bash, [](const fs::path& p) { return exists(p, Links::Follow); });
  return r;
}

Result<fs::path> launch_target_path(std::string_view target) {
  // Any string other than the four targets fails, the empty one included; for example "next" gives
  // the data folder's valtorine-gateway/valtorine-next.
  const fs::path local = user_data_dir() / "valtorine-gateway";
  if (target == "gateway") return local / "launcher";
  if (target == "next") return local / "valtorine-next";
  if (target == "gateway-deb") return fs::path(GATEWAY_LAUNCHER);
  if (target == "next-deb") return fs::path(CLIENT_PROGRAM);
  return fail("未知启动目标: " + std::string(target));
}

namespace {

// Drops each inherited entry whose name LAUNCH_ENV sets, then appends LAUNCH_ENV's pairs, so each
// such name appears once with its fixed value. An entry without '=' is compared by its whole text.
std::vector<std::string> launch_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (std::ranges::none_of(LAUNCH_ENV, [&](const auto& kv) { return kv.first == name; })) env.emplace_back(entry);
  }
  for (const auto& [name, value] : LAUNCH_ENV) env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

// errno is saved first because write may change it, and _exit skips stdio flushing and atexit
// handlers in the forked copy.
void report_errno_and_exit(int fd, int code) {
  int err = errno;
  [[maybe_unused]] ssize_t n = ::write(fd, &err, sizeof err);
  ::_exit(code);
}

}  // namespace

Status launch_program(const fs::path& program) {
  if (!exists(program, Links::Follow)) return fail("可执行文件不存在: " + program.string());

  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = launch_environment();
  // envp and argv point into env and path, which must stay alive until execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  sigset_t empty_mask;
  sigemptyset(&empty_mask);

  // The exec error travels back through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("启动失败: " + os_error_text(errno));

  // Started through an intermediate child so the program is never our zombie:
  // nothing waits for it and it outlives the installer.
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail("启动失败: " + os_error_text(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    // The intermediate child exits at once, and _Fork runs no atfork handlers, so the grandchild
    // stays with async-signal-safe work.
    pid_t child = ::_Fork();
    if (child < 0) report_errno_and_exit(report[1], 1);
    if (child > 0) ::_exit(0);
    // Only the standard streams are inherited.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv, envp.data());
    report_errno_and_exit(report[1], 127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the intermediate child, retrying on EINTR; its exit status is not looked at.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  // Blocks until the grandchild either execs, which closes the last write end, or writes its
  // errno. A full int means failure, while 0 bytes or a short or failed read counts as success.
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return fail("启动失败: " + os_error_text(err));
  return {};
}

Status launch_app(std::string_view target) {
  auto program = launch_target_path(target);
  if (!program) return fail(program.error());
  return launch_program(*program);
}

Result<std::string> decode_launch_target(std::string_view args_json) {
  auto v = command_argument(args_json, "target");
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail("`target` must be a string, found " + describe_json(*v));
  return std::string(v->get_string());
}

Result<InstallArgs> decode_start_install_args(std::string_view args_json) {
  auto v = command_argument(args_json, "args");
  if (!v) return fail(v.error());
  return decode_install_args(*v);
}

}  // namespace vt
