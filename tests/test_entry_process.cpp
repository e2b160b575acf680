// The built installer as a whole process: its diagnostic log on standard error and
// a second start, under a private X server and session bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

fs::path setup_program() { return fs::path(VT_SETUP_EXE); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct EnvVar {
  std::string name;
  std::optional<std::string> value;  // nullopt: removed
};

// The current environment with some variables replaced or removed; of several
// changes to one variable the last counts.
std::vector<std::string> environment_with(const std::vector<EnvVar>& changes) {
  std::map<std::string, std::optional<std::string>> final_values;
  for (const auto& c : changes) final_values[c.name] = c.value;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!final_values.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : final_values)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Starts argv with standard output and error going to files (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& err_file,
            const fs::path& cwd = {}, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.empty() ? "/dev/null" : err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The exit status, or nothing when the process is still running at the deadline.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_for_exit(pid, 10s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Reads one line a helper prints on a pipe (Xvfb's display number, dbus-daemon's address).
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return line;
}

std::vector<std::string> lines_with_target(const std::string& text, const std::string& target) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + target + ": ") != std::string::npos) out.push_back(line);
  return out;
}

const std::regex VERSION_LINE(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO valtorine_setup: Valtorine Setup v0\.1\.0$)");

class EntryProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "vt-entry-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* d : {"home", "data", "cache", "config", "runtime", "elsewhere"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);

    // The helpers too see only the test's home, so that services the bus starts
    // (the accessibility bus) leave nothing in the real one.
    base_env_ = {
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"G_MESSAGES_DEBUG", std::nullopt},
        {"VALTORINE_LOG", std::nullopt},
        {"NO_COLOR", "1"},
    };

    std::string display = start_x_server();
    ASSERT_FALSE(display.empty()) << read_file(dir_ / "xvfb.log");
    base_env_.push_back({"DISPLAY", ":" + display});

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, environment_with(base_env_), {}, {},
                  pipe_fds[1]);
    close(pipe_fds[1]);
    std::string bus = read_line(pipe_fds[0], 30s);
    close(pipe_fds[0]);
    ASSERT_FALSE(bus.empty());
    base_env_.push_back({"DBUS_SESSION_BUS_ADDRESS", bus});

    first_ = spawn({setup_program().string()}, environment_with(base_env_), dir_ / "first.err");
    ASSERT_GT(first_, 0);
    // Registered on the bus once its window exists; a second start before that
    // would become a first instance of its own.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(wait_for_exit(first_, 0s).has_value()) << read_file(dir_ / "first.err");
      pid_t s = spawn({"xdotool", "search", "--name", "Valtorine"}, environment_with(base_env_), {});
      shown = wait_for_exit(s, 10s) == 0;
      if (!shown) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(shown) << read_file(dir_ / "first.err");
  }

  // Xvfb on a display number of its own; its number, or "" when none was free. It never
  // resets: a reset drops every connection whose set-up it has not read yet, so a program
  // starting just as the last client left could not open the display. It listens on its
  // abstract socket only, leaving the machine's /tmp/.X11-unix alone. The number is held
  // by an X lock file of ours, as a server holds one (-displayfd takes none), because the
  // compiled keymap is named after it; a number whose socket file exists is passed over
  // too: that server may listen on nothing else, and its abstract name is shared with us.
  static std::string start_x_server() {
    for (int number = 20; number < 1000; ++number) {
      std::error_code ec;
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number), ec)) continue;
      fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
      int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
      if (fd < 0) continue;
      char pid[16];
      int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
      bool written = write(fd, pid, n) == n;
      close(fd);
      if (!written) {
        fs::remove(lock, ec);
        return "";
      }
      int pipe_fds[2];
      if (pipe(pipe_fds) != 0) return "";
      xvfb_ = spawn({"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(pipe_fds[1]), "-nolisten",
                     "tcp", "-nolisten", "unix", "-nolock", "-noreset", "-screen", "0", "1280x1024x24"},
                    environment_with(base_env_), dir_ / "xvfb.log", {}, -1);
      close(pipe_fds[1]);
      std::string ready = read_line(pipe_fds[0], 30s);
      close(pipe_fds[0]);
      if (!ready.empty()) {
        lock_ = lock;
        return ready;
      }
      // Its abstract socket is taken: the server has ended.
      stop(xvfb_);
      fs::remove(lock, ec);
    }
    return "";
  }

  static void TearDownTestSuite() {
    stop(first_);
    stop(dbus_);
    stop(xvfb_);
    std::error_code ec;
    if (!lock_.empty()) fs::remove(lock_, ec);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static fs::path dir_, lock_;
  static pid_t xvfb_, dbus_, first_;
  static std::vector<EnvVar> base_env_;
};

fs::path EntryProcess::dir_;
fs::path EntryProcess::lock_;
pid_t EntryProcess::xvfb_ = -1;
pid_t EntryProcess::dbus_ = -1;
pid_t EntryProcess::first_ = -1;
std::vector<EnvVar> EntryProcess::base_env_;

TEST_F(EntryProcess, FirstInstanceWritesOnlyTheVersionLineOfItsOwn) {
  auto own = lines_with_target(read_file(dir_ / "first.err"), "valtorine_setup");
  ASSERT_EQ(own.size(), 1u) << read_file(dir_ / "first.err");
  EXPECT_TRUE(std::regex_match(own[0], VERSION_LINE)) << own[0];
}

TEST_F(EntryProcess, SecondStartLogsByItsOwnFilterAndHandsOver) {
  struct Case {
    std::optional<std::string> filter;
    std::optional<std::string> no_color;
    enum { Version, NoVersion, Nothing, Coloured } expect;
  };
  const Case cases[] = {
      {std::nullopt, "1", Case::Version}, {"warn", "1", Case::NoVersion},
      {"", "1", Case::Nothing},           {"warn,=debug", "1", Case::Version},  // one malformed directive: "info"
      {"info", "", Case::Coloured},       {std::nullopt, std::nullopt, Case::Coloured},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("filter " + c.filter.value_or("<unset>") + ", NO_COLOR " + c.no_color.value_or("<unset>"));
    auto env = base_env_;
    env.push_back({"VALTORINE_LOG", c.filter});
    env.push_back({"NO_COLOR", c.no_color});
    fs::path err = dir_ / ("second-" + std::to_string(n++) + ".err");
    // Arguments and working directory are ignored.
    pid_t p = spawn({setup_program().string(), "--unknown-option", "file.txt"}, environment_with(env), err,
                    dir_ / "elsewhere");
    ASSERT_GT(p, 0);
    auto status = wait_for_exit(p, 60s);
    if (!status) stop(p);
    ASSERT_EQ(status, 0);
    const std::string text = read_file(err);
    auto own = lines_with_target(text, "valtorine_setup");
    switch (c.expect) {
      case Case::Version:
        ASSERT_EQ(own.size(), 1u) << text;
        EXPECT_TRUE(std::regex_match(own[0], VERSION_LINE)) << own[0];
        break;
      case Case::NoVersion: EXPECT_TRUE(own.empty()) << text; break;
      case Case::Nothing: EXPECT_EQ(text, ""); break;
      case Case::Coloured:
        EXPECT_NE(text.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << text;
        EXPECT_NE(text.find("Valtorine Setup v0.1.0\n"), std::string::npos) << text;
        break;
    }
  }
  // The first instance is still the one running.
  EXPECT_FALSE(wait_for_exit(first_, 0s).has_value());
}

// Without a display the application cannot be built: the Chinese report and 101.
TEST(EntryFailure, ApplicationThatCannotStartEndsWith101) {
  std::string tmpl = (fs::temp_directory_path() / "vt-entry-fail-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  pid_t p = spawn({setup_program().string()},
                  environment_with({{"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                                    {"HOME", dir.string()},
                                    {"XDG_RUNTIME_DIR", dir.string()},
                                    {"VALTORINE_LOG", "off"}}),
                  dir / "err");
  ASSERT_GT(p, 0);
  auto status = wait_for_exit(p, 60s);
  if (!status) stop(p);
  const std::string text = read_file(dir / "err");
  fs::remove_all(dir);
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(text.starts_with("应用启动失败: ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
