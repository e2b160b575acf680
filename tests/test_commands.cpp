/*
 * Tests the command helpers: the system-check JSON and its probes, launch target resolution,
 * launch failure texts, detached launching with an adjusted environment, and argument decoding.
 * CommandsTest gives each test a fresh temporary directory and a ScopedEnv. Tests can point PATH,
 * HOME and XDG_DATA_HOME into that directory, and the original values come back when the fixture
 * is destroyed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "commands.hpp"

namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // Only the first value seen for a name is saved. Repeated sets in one test therefore still
  // restore the value from before the test.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // Each name was saved once, so the map's key order of restoring does not matter.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-commands-XXXXXX").string();
    // A failed assertion here ends the test before any case uses dir_.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default mode is owner read/write only, so a file is executable only when a case passes
  // EXECUTABLE.
  void write_file(const fs::path& p, const std::string& text,
                  fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, perms);
  }
  // A missing file reads as an empty string.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  // Destroyed with the fixture after TearDown, which restores every variable a test changed.
  ScopedEnv env_;
};

// owner_all is 0700.
constexpr auto EXECUTABLE = fs::perms::owner_all;

// Members are sorted by byte value: "debBlockReason" precedes "debBlocked" because 'R' (0x52)
// sorts before 'd' (0x64). Assigning {} resets every field before the second check.
TEST(SystemCheck, JsonHasFiveMembersInByteOrder) {
  vt::SystemCheckResult r;
  r.bash = true;
  r.pkexec = true;
  EXPECT_EQ(r.to_json(), R"({"bash":true,"debBlockReason":"","debBlocked":false,"ostree":false,"pkexec":true})");
  r = {};
  r.ostree = true;
  EXPECT_EQ(r.to_json(), R"({"bash":false,"debBlockReason":"","debBlocked":false,"ostree":true,"pkexec":false})");
}

// bash is found if either candidate path exists. ostree follows the marker file. pkexec is true
// only if a `which` stub on PATH exits 0 for the argument pkexec; it exits 3 for anything else.
TEST_F(CommandsTest, SystemCheckProbes) {
  struct Case {
    bool ostree;
    bool bin_bash;
    bool usr_bash;
    std::optional<int> which_status;  // nullopt: no `which` on PATH
    bool bash, ostree_found, pkexec;
  };
  // Case three has nothing present and gives all false. Case four has both bashes but no `which`,
  // so pkexec is false.
  const Case cases[] = {
      {false, true, false, 0, true, false, true},
      {true, false, true, 1, true, true, false},
      {false, false, false, std::nullopt, false, false, false},
      {true, true, true, std::nullopt, true, true, false},
  };
  // n gives each case its own root folder, and "case N" in failures names it.
  int n = 0;
  for (const auto& c : cases) {
    fs::path root = dir_ / std::to_string(n++);
    fs::path bin = root / "path";
    fs::create_directories(bin);
    if (c.which_status)
      write_file(bin / "which",
                 "#!/bin/sh\n[ \"$1\" = pkexec ] || exit 3\nexit " + std::to_string(*c.which_status) + "\n",
                 EXECUTABLE);
    vt::SystemProbePaths paths{root / "run/ostree-booted", {root / "bin/bash", root / "usr/bin/bash"}};
    if (c.ostree) write_file(paths.ostree_marker, "");
    if (c.bin_bash) write_file(paths.bash[0], "", EXECUTABLE);
    if (c.usr_bash) write_file(paths.bash[1], "", EXECUTABLE);
    // PATH holds only the stub folder, so no system `which` can answer.
    env_.set("PATH", bin.string());
    auto r = vt::check_system_result(paths);
    EXPECT_EQ(r.bash, c.bash) << "case " << n - 1;
    EXPECT_EQ(r.ostree, c.ostree_found) << "case " << n - 1;
    EXPECT_EQ(r.pkexec, c.pkexec) << "case " << n - 1;
    EXPECT_FALSE(r.deb_blocked);
    EXPECT_EQ(r.deb_block_reason, "");
  }
}

TEST_F(CommandsTest, LaunchTargetsResolveByExactName) {
  env_.set("HOME", (dir_ / "home").string());
  struct Case {
    std::optional<std::string> xdg_data_home;
    const char* target;
    fs::path expected;
  };
  // An absolute XDG_DATA_HOME is used as is. "relative/data" is ignored like an unset value,
  // falling back to HOME/.local/share. The -deb targets map to fixed /opt paths whatever the
  // environment.
  const std::vector<Case> cases = {
      {(dir_ / "data").string(), "gateway", dir_ / "data/valtorine-gateway/launcher"},
      {(dir_ / "data").string(), "next", dir_ / "data/valtorine-gateway/valtorine-next"},
      {"relative/data", "gateway", dir_ / "home/.local/share/valtorine-gateway/launcher"},
      {std::nullopt, "next", dir_ / "home/.local/share/valtorine-gateway/valtorine-next"},
      {std::nullopt, "gateway-deb", "/opt/valtorine-gateway/launcher"},
      {std::nullopt, "next-deb", "/opt/valtorine-next/valtorine-next"},
  };
  for (const auto& c : cases) {
    // nullopt unsets the variable for that case.
    env_.set("XDG_DATA_HOME", c.xdg_data_home);
    auto p = vt::launch_target_path(c.target);
    ASSERT_TRUE(p.has_value()) << c.target;
    EXPECT_EQ(*p, c.expected) << c.target;
  }
  // Matching is exact: case, a trailing space, an empty name or a file name all fail, and the
  // error text ends with the name given.
  for (const char* bad : {"Gateway-deb", "GATEWAY", "gateway ", "", "launcher"}) {
    auto p = vt::launch_target_path(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error(), std::string("未知启动目标: ") + bad);
  }
}

TEST_F(CommandsTest, LaunchFailuresCarryTheirTexts) {
  write_file(dir_ / "plain-file", "#!/bin/sh\nexit 0\n");  // not executable, also for root
  fs::create_directories(dir_ / "a-directory");
  struct Case {
    fs::path program;
    std::string expected;
  };
  // The missing file and the dangling link get the same text, so existence is checked through
  // links. A non-executable file and a directory both fail with errno 13.
  const Case cases[] = {
      {dir_ / "missing", "可执行文件不存在: " + (dir_ / "missing").string()},
      {dir_ / "dangling", "可执行文件不存在: " + (dir_ / "dangling").string()},
      {dir_ / "plain-file", "启动失败: Permission denied (os error 13)"},
      {dir_ / "a-directory", "启动失败: Permission denied (os error 13)"},
  };
  // The link's target never exists, which makes it dangling.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const auto& c : cases) {
    auto st = vt::launch_program(c.program);
    ASSERT_FALSE(st.has_value()) << c.program;
    EXPECT_EQ(st.error(), c.expected);
  }
}

// The launched program writes what it saw once the test lets it go, which shows
// that the launch did not wait for it.
TEST_F(CommandsTest, LaunchStartsTheProgramDetachedWithTheLaunchEnvironment) {
  // The script waits up to 600 × 0.05 s = 30 s for the go file. It then writes its argument count,
  // cwd, environment and whether fd 100 is open to a .tmp file and renames it, so the test never
  // reads a partial file.
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "seen";
  const fs::path go = dir_ / "go";
  write_file(data / "valtorine-gateway/launcher",
             "#!/bin/sh\n"
             "i=0; while [ ! -e \"$VT_TEST_GO\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
             "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; env; [ -e /proc/$$/fd/100 ] && echo fd100=open; } > "
             "\"$VT_TEST_OUT.tmp\"\n"
             "mv \"$VT_TEST_OUT.tmp\" \"$VT_TEST_OUT\"\n",
             EXECUTABLE);
  env_.set("XDG_DATA_HOME", data.string());
  env_.set("VT_TEST_GO", go.string());
  env_.set("VT_TEST_OUT", out.string());
  env_.set("VT_TEST_INHERITED", "kept");
  // Set to values the launch must override; the checks below expect x11 and 1.
  env_.set("GDK_BACKEND", "wayland");
  env_.set("LIBGL_ALWAYS_SOFTWARE", "0");
  // A descriptor of ours without close-on-exec must not reach the program.
  int leaked = dup2(STDOUT_FILENO, 100);
  ASSERT_EQ(leaked, 100);

  // "gateway" resolves through XDG_DATA_HOME to data/valtorine-gateway/launcher.
  auto st = vt::launch_app("gateway");
  close(leaked);
  ASSERT_TRUE(st.has_value()) << st.error();
  // The program is still waiting for the go file, so its output cannot exist yet.
  EXPECT_FALSE(fs::exists(out));
  // The program is nobody's child here: no zombie is left behind for us to reap.
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  // ECHILD means this process has no children at all. A child that was still running would instead
  // make waitpid return 0.
  EXPECT_EQ(errno, ECHILD);

  // Creating the go file releases the script; the loop then polls for up to 30 s.
  std::ofstream(go).put('\n');
  for (int i = 0; i < 600 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(out));
  const std::string seen = read_file(out);
  for (const char* line :
       {"args=0\n", "GDK_BACKEND=x11\n", "WEBKIT_DISABLE_COMPOSITING_MODE=1\n", "WEBKIT_DISABLE_DMABUF_RENDERER=1\n",
        "LIBGL_ALWAYS_SOFTWARE=1\n", "VT_TEST_INHERITED=kept\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << " in\n" << seen;
  // The program keeps the caller's working directory.
  EXPECT_NE(seen.find("cwd=" + fs::current_path().string() + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("GDK_BACKEND=wayland"), std::string::npos);
  EXPECT_EQ(seen.find("fd100=open"), std::string::npos);
}

TEST(CommandArguments, LaunchTargetMustBeText) {
  // Extra keys are ignored.
  auto ok = vt::decode_launch_target(R"({"target":"gateway-deb","extra":null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "gateway-deb");
  // Null, a number and an array all count as not text.
  for (const char* bad : {"{}", R"({"target":null})", R"({"target":1})", R"({"target":["gateway"]})"})
    EXPECT_FALSE(vt::decode_launch_target(bad).has_value()) << bad;
  EXPECT_EQ(vt::decode_launch_target("{}").error(), "missing required key `target`");
}

TEST(CommandArguments, StartInstallTakesItsRecordFromArgs) {
  // The record must sit inside "args"; mode at the top level gives "missing required key `args`",
  // and a positional array is rejected.
  auto ok = vt::decode_start_install_args(R"({"args":{"mode":"deb","gateway_url":null,"gateway_port":18789}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->mode, "deb");
  EXPECT_EQ(ok->gateway_port, 18789);
  EXPECT_EQ(vt::decode_start_install_args(R"({"mode":"deb"})").error(), "missing required key `args`");
  EXPECT_FALSE(vt::decode_start_install_args(R"({"args":null})").has_value());
  EXPECT_FALSE(vt::decode_start_install_args(R"({"args":["deb",8080,1]})").has_value());
}

}  // namespace
