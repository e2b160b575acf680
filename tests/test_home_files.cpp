// The files the user steps write into the home (configuration, desktop and menu
// entries, icons) against what may already stand at their names: a link or a file that
// another user planted there, a second name of one of the user's own files, or the
// user's own file with bits of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "deb_fixture.hpp"
#include "desktop_entries.hpp"
#include "file_io.hpp"
#include "hicolor_icons.hpp"
#include "other_user.hpp"
#include "temp_home.hpp"
#include "user_config.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

const std::string ICON = "usr/share/icons/hicolor/48x48/apps/valtorine.png";

class HomeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(022);
    fs::permissions(tmp_.path(), fs::perms(0755));
    write_text(root_ / "docs/reference/templates/AGENTS.md", "# agents\n", fs::perms(0644));
    deb_ = test::make_deb(tmp_ / "debs", "vt-icons", {{ICON, "icon bytes"}});
    fs::create_directories(run_dir_);
    fs::permissions(run_dir_, fs::perms(0700));
  }
  void TearDown() override { ::umask(old_mask_); }

  // The three user steps, as the installation runs them.
  void run() {
    test::RecordingSink sink;
    write_user_config(18789, sink, root_);
    install_desktop_entries(sink);
    install_hicolor_icons(sink, {deb_}, run_dir_);
  }

  struct Destination {
    fs::path path;
    std::function<bool(const std::string&)> is_installers;  // the installer's content
    unsigned mode;                                            // 0: not checked
  };
  std::vector<Destination> destinations() const {
    auto exactly = [](std::string text) { return [text](const std::string& got) { return got == text; }; };
    auto entry = [](const std::string& got) { return got.starts_with("[Desktop Entry]\nType=Application\n"); };
    return {
        {home_ / ".larkspin/setup-config.json", exactly("{\n  \"gatewayPort\": 18789\n}"), 0644},
        {home_ / ".larkspin/workspace/AGENTS.md", exactly("# agents\n"), 0644},
        {home_ / "Desktop/valtorine-gateway.desktop", entry, 0755},
        {home_ / ".local/share/applications/valtorine-next.desktop", entry, 0644},
        {home_ / ".local/share/icons/hicolor/48x48/apps/valtorine.png", exactly("icon bytes"), 0644},
    };
  }

  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path root_ = tmp_ / "opt/valtorine-gateway";
  fs::path run_dir_ = tmp_ / "run";
  fs::path deb_;
  test::ScopedEnv home_env_{"HOME", home_.string()};
  test::ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  mode_t old_mask_ = 0;
};

// Folders that a umask of 002 left group-writable, and a member of that group who put
// something of theirs at each destination before the run. Whatever stands there is
// replaced by a file of the user's own; what a link or a second name led to is untouched.
TEST_F(HomeFiles, WhatStandsAtADestinationIsReplacedNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  const uid_t other = test::unused_uid();
  const fs::path victim = tmp_ / "victim" / "authorized_keys";
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest)> plant;
  };
  auto as_other = [&](std::vector<std::string> argv) {
    auto ran = test::run_as(other, argv);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
  };
  const Case cases[] = {
      {"a link of another user's to a 0600 file of the user's",
       [&](const fs::path& dest) { as_other({"/bin/ln", "-s", victim.string(), dest.string()}); }},
      {"another user's file, writable for them",
       [&](const fs::path& dest) {
         as_other({"/bin/sh", "-c", "umask 0; echo planted > \"$1\"", "sh", dest.string()});
       }},
      {"a second name of the user's 0600 file", [&](const fs::path& dest) { fs::create_hard_link(victim, dest); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(home_, ec);
    write_text(victim, "ssh-ed25519 the user's own key\n", fs::perms(0600));
    for (const auto& d : destinations()) {
      fs::create_directories(d.path.parent_path());
      for (fs::path p = d.path.parent_path(); p != tmp_.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0777));
      c.plant(d.path);
    }

    run();

    EXPECT_EQ(read_text(victim), "ssh-ed25519 the user's own key\n");
    EXPECT_EQ(mode_of(victim), 0600u);
    for (const auto& d : destinations()) {
      SCOPED_TRACE(d.path);
      struct stat st{};
      ASSERT_EQ(::lstat(d.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_TRUE(d.is_installers(read_text(d.path))) << read_text(d.path);
      if (d.mode) {
        EXPECT_EQ(st.st_mode & 07777, d.mode);
      }
    }
  }
}

// The user's own files, with bits they chose: where a file keeps its bits it keeps
// them, the desktop copy is made 0755, and a copy takes its source's bits.
TEST_F(HomeFiles, TheUsersOwnFilesAreRewrittenWithTheirBits) {
  struct Case {
    fs::path path;
    unsigned before, after;
  };
  const Case cases[] = {
      {home_ / ".larkspin/setup-config.json", 0604, 0604},
      {home_ / ".local/share/applications/valtorine-next.desktop", 0640, 0640},
      {home_ / "Desktop/valtorine-gateway.desktop", 0600, 0755},
      {home_ / ".larkspin/workspace/AGENTS.md", 0600, 0644},
      {home_ / ".local/share/icons/hicolor/48x48/apps/valtorine.png", 0600, 0644},
  };
  for (const auto& c : cases) write_text(c.path, "the user's edits", fs::perms(c.before));
  run();
  for (const auto& d : destinations()) {
    SCOPED_TRACE(d.path);
    EXPECT_TRUE(d.is_installers(read_text(d.path))) << read_text(d.path);
  }
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
}

// The name changes hands between the look at the user's own file and its opening (a
// group member renames it away and puts a file there): what was opened decides, so the
// write makes a fresh file of the user's and the swapped-in file keeps its bytes.
TEST(WriteWholeFile, FileSwappedInBeforeTheOpenIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const uid_t other = test::unused_uid();
  test::TempDir tmp;
  const fs::path dest = tmp / "setup-config.json", swap = tmp / "swap", victim = tmp / "victim";
  struct Case {
    const char* what;
    std::function<void()> swap_in;
  };
  const Case cases[] = {
      {"another user's file",
       [&] {
         write_text(swap, "theirs", fs::perms(0666));
         ASSERT_EQ(::chown(swap.c_str(), other, other), 0);
         fs::rename(swap, dest);
       }},
      {"a second name of the user's private file",
       [&] {
         fs::create_hard_link(victim, swap);
         fs::rename(swap, dest);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    write_text(dest, "the user's own", fs::perms(0644));
    write_text(victim, "theirs", fs::perms(0600));
    int held = -1;  // the swapped-in file, whatever becomes of its name
    auto written = write_whole_file(dest, "new", 0644, Bits::Kept, [&] {
      c.swap_in();
      held = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    });
    ASSERT_TRUE(written) << written.error();
    ASSERT_GE(held, 0);
    char buf[64];
    const ssize_t n = ::pread(held, buf, sizeof buf, 0);
    ::close(held);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "theirs");
    struct stat st{};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read_text(dest), "new");
    EXPECT_EQ(read_text(victim), "theirs");
  }
}

}  // namespace
}  // namespace vt
