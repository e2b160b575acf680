// The user steps for a user without a home directory: HOME unset and no entry in the
// password database. That cannot be arranged inside a test process run by root, so the
// steps run in a child of this same program, started with another user id through
// setpriv, which prints the events it receives.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "desktop_entries.hpp"
#include "hicolor_icons.hpp"
#include "process.hpp"
#include "temp_home.hpp"
#include "user_config.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHILD_FLAG = "--no-home-child";

// argv: flag, install root, run_dir, package file. Prints "name<TAB>payload" lines.
int run_child(char** argv) {
  test::RecordingSink sink;
  write_user_config(8080, sink, argv[2]);
  install_desktop_entries(sink);
  install_hicolor_icons(sink, {fs::path(argv[4])}, argv[3]);
  for (const auto& e : sink.events()) std::printf("%s\t%s\n", e.name.c_str(), e.payload.c_str());
  return 0;
}

uid_t uid_without_passwd_entry() {
  uid_t uid = 54321;
  while (::getpwuid(uid)) ++uid;
  return uid;
}

TEST(NoHome, OnlyTheStatusAndTheIconWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to a user without a passwd entry needs root";

  // Everything the child may see is open to it, so a step that wrongly goes on would leave traces.
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path child = tmp / "child", cwd = tmp / "cwd", run_dir = tmp / "run", root = tmp / "opt";
  fs::copy_file("/proc/self/exe", child);
  fs::permissions(child, fs::perms(0755));
  for (const auto& d : {cwd, run_dir}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms(0777));
  }
  test::write_text(root / "config-files/larkspin.json", "{\"token\": \"\"}");
  test::write_text(root / "docs/reference/templates/AGENTS.md", "a");
  test::write_text(tmp / "pkg.deb", "not a package");

  const std::string id = std::to_string(uid_without_passwd_entry());
  auto out = run_captured({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env", "-u", "HOME",
                           "-C", cwd.string(), child.string(), std::string(CHILD_FLAG), root.string(),
                           run_dir.string(), (tmp / "pkg.deb").string()});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->success()) << out->err;
  EXPECT_EQ(out->out,
            "setup-status\t\"写入用户配置…\"\n"
            "setup-log\t\"安装用户级 hicolor 图标…\"\n"
            "setup-log\t\"  [icons] 警告（不阻安装）: HOME 未设置\"\n");
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_TRUE(fs::is_empty(run_dir));
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == vt::CHILD_FLAG) return vt::run_child(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
