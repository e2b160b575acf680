/*
 * Tests copy_dir_recursive and install_hicolor_icons against real temporary trees and .deb files
 * built by the test fixture. copy_dir_recursive is held to returning a count of regular files
 * copied, following links into the files and folders they name, leaving out links that lead back
 * up the tree, and reporting failures as OS error text. The HicolorIcons fixture points HOME at a
 * temporary home, makes a private run folder, and wraps each install_hicolor_icons call. That
 * wrapper checks that every event is a log line, that the first line is the fixed heading, and
 * that the staging folder is gone afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "deb_fixture.hpp"
#include "hicolor_icons.hpp"
#include "process.hpp"
#include "temp_home.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

// This is the exact text reported for a missing path, with the errno appended as "(os error N)".
// Several expectations compare against it whole, so any change to how errors are formatted breaks
// them.
const std::string ENOENT_TEXT = "No such file or directory (os error 2)";

TEST(CopyDirRecursive, CountsFilesAndFollowsLinks) {
  test::TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  write_text(src / "16x16/apps/a.png", "a16");
  write_text(src / "16x16/apps/b.png", "b16", fs::perms(0600));
  write_text(src / "32x32/apps/a.png", "a32");
  fs::create_directories(src / "empty");
  // The relative target resolves against the link's own folder, src, so the copy must contain the
  // a16 bytes.
  fs::create_symlink("16x16/apps/a.png", src / "file-link.png");
  fs::create_symlink("32x32", src / "folder-link");
  write_text(dst / "32x32/apps/a.png", "stale");

  auto copied = copy_dir_recursive(src, dst);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 5u);  // three files, the file link, the file inside the folder link
  EXPECT_EQ(read_text(dst / "16x16/apps/b.png"), "b16");
  EXPECT_EQ(mode_of(dst / "16x16/apps/b.png"), 0600u);
  EXPECT_EQ(read_text(dst / "32x32/apps/a.png"), "a32");
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  EXPECT_FALSE(fs::is_symlink(dst / "file-link.png"));
  EXPECT_EQ(read_text(dst / "file-link.png"), "a16");
  EXPECT_FALSE(fs::is_symlink(dst / "folder-link"));
  EXPECT_EQ(read_text(dst / "folder-link/apps/a.png"), "a32");
}

TEST(CopyDirRecursive, LinksBackUpTheTreeAreLeftOut) {
  test::TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  write_text(src / "48x48/apps/icon.png", "i");
  // From src/48x48/apps, "../.." resolves to src itself. Following it would recurse without end,
  // as would "." in the link below.
  fs::create_symlink("../..", src / "48x48/apps/up");
  fs::create_symlink(".", src / "48x48/self");
  fs::create_symlink("48x48", src / "alias");  // a sibling, not an ancestor: copied

  auto copied = copy_dir_recursive(src, dst);
  ASSERT_TRUE(copied) << copied.error();
  // The count is 2 because icon.png is copied once under 48x48 and once more through alias.
  EXPECT_EQ(*copied, 2u);
  EXPECT_EQ(read_text(dst / "alias/apps/icon.png"), "i");
  EXPECT_FALSE(fs::exists(dst / "48x48/apps/up"));
  EXPECT_FALSE(fs::exists(dst / "48x48/self"));
  // Reached through alias, the up link still resolves to src, so it is left out there too.
  EXPECT_FALSE(fs::exists(dst / "alias/apps/up"));
}

// A plain file as the source is copied as one file and keeps its mode. Failures are checked by
// their exact error text, where the case gives one.
TEST(CopyDirRecursive, SingleFilesAndErrors) {
  test::TempDir tmp;
  write_text(tmp / "one.png", "1", fs::perms(0640));
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  write_text(tmp / "tree/a.png", "a");
  fs::create_symlink("missing.png", tmp / "tree/broken.png");
  write_text(tmp / "blocker", "");

  auto one = copy_dir_recursive(tmp / "one.png", tmp / "one-copy.png");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(read_text(tmp / "one-copy.png"), "1");
  EXPECT_EQ(mode_of(tmp / "one-copy.png"), 0640u);

  struct Case {
    const char* what;
    fs::path from, to;
    std::string error;  // empty: any error text
  } cases[] = {
      {"missing source", tmp / "nothing", tmp / "out1", ENOENT_TEXT},
      {"broken link in the tree", tmp / "tree", tmp / "out2", ENOENT_TEXT},
      {"destination below a file", tmp / "tree", tmp / "blocker/out", "Not a directory (os error 20)"},
      {"not a regular file", tmp / "fifo", tmp / "out3", ""},
  };
  for (const auto& c : cases) {
    auto r = copy_dir_recursive(c.from, c.to);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      EXPECT_FALSE(r.error().empty()) << c.what;
    }
  }
  // A rejected FIFO source must leave no destination behind.
  EXPECT_FALSE(fs::exists(tmp / "out3"));
}

class HicolorIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(run_dir_);
    // The run folder is private (0700), as the staging folder is created inside it.
    fs::permissions(run_dir_, fs::perms(0700));
  }

  fs::path make_deb(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::vector<test::DebLink>& links = {}) {
    return test::make_deb(tmp_.path(), name, files, links);
  }

  std::vector<std::string> run(const std::vector<fs::path>& packages) {
    // The sink is cleared on every call, so one test can call run several times, as the loop below
    // does.
    sink_.clear();
    install_hicolor_icons(sink_, packages, run_dir_);
    for (const auto& e : sink_.events()) EXPECT_EQ(e.name, EVENT_LOG);
    auto lines = test::texts(sink_);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], "安装用户级 hicolor 图标…");
    }
    EXPECT_FALSE(fs::exists(stage_)) << "the staging folder is removed";
    return lines;
  }
  // This is the summary line, with the count of icons copied and the user icon folder.
  std::string copied_line(int n) const { return "  [icons] 已拷 " + std::to_string(n) + " 个图标到 " + icons_.string(); }

  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path run_dir_ = tmp_ / "run";
  // The staging name depends only on the process id, so a leftover from an earlier run in this
  // process lands at the same path.
  fs::path stage_ = run_dir_ / ("valtorine-icons-stage-" + std::to_string(::getpid()));
  fs::path icons_ = home_ / ".local/share/icons/hicolor";
  // Members initialise in declaration order, so home_ is already set when HOME is pointed at it.
  test::ScopedEnv home_env_{"HOME", home_.string()};
  test::RecordingSink sink_;
};

const std::string H = "usr/share/icons/hicolor/";

TEST_F(HicolorIcons, IconsOfAllPackagesAreCopiedAndCounted) {
  auto gateway = make_deb("vt-gateway", {{H + "48x48/apps/valtorine-gateway.png", "gw48"},
                                         {H + "48x48/apps/valtorine-tray.png", "tray48"},
                                         {H + "48x48/apps/valtorine-status.png", "st48"},
                                         {H + "256x256/apps/valtorine-gateway.png", "gw256"},
                                         {"opt/valtorine-gateway/launcher", "#!/bin/sh\n"}});
  auto client = make_deb("vt-next", {{H + "256x256/apps/valtorine-next.png", "next256"},
                                     {H + "256x256/apps/valtorine-tray.png", "tray256"},
                                     {H + "48x48/apps/valtorine-gateway.png", "gw48-from-next"}});
  // Left over from an earlier run under the same process id: not part of this run's icons.
  write_text(stage_ / H / "stale/apps/old.png", "old");

  // The count is 6: four gateway icons plus three client icons, less the one 48x48 name both
  // share. The launcher lies outside hicolor, and the stale staging file is cleared before
  // unpacking.
  auto lines = run({gateway, client});
  EXPECT_EQ(lines, (std::vector<std::string>{"安装用户级 hicolor 图标…", copied_line(6)}));
  EXPECT_EQ(read_text(icons_ / "48x48/apps/valtorine-gateway.png"), "gw48-from-next") << "a later package wins";
  EXPECT_EQ(read_text(icons_ / "256x256/apps/valtorine-next.png"), "next256");
  EXPECT_FALSE(fs::exists(icons_ / "stale"));
  // The cache file is only checked for existence, as proof that the refresh step ran.
  EXPECT_TRUE(fs::exists(icons_ / "icon-theme.cache")) << "the icon cache is refreshed";
}

TEST_F(HicolorIcons, PackageThatFailsToUnpackIsSkipped) {
  const fs::path broken = tmp_ / "broken.deb";
  write_text(broken, "this is not a Debian archive\n");
  auto good = make_deb("vt-icons", {{H + "32x32/apps/valtorine.png", "v32"}, {H + "64x64/apps/valtorine.png", "v64"}});

  auto lines = run({broken, good});
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "  [icons] dpkg-deb -x 失败（跳过）: " + broken.string() + " -> ";
  // The line must start with the prefix, and what follows is the stderr of dpkg-deb with
  // surrounding whitespace trimmed.
  ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
  const std::string stderr_text = lines[1].substr(prefix.size());
  EXPECT_NE(stderr_text.find("dpkg-deb"), std::string::npos) << stderr_text;
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(stderr_text.front())));
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(stderr_text.back())));
  // The bad archive does not stop the run: the next package's two icons are still counted.
  EXPECT_EQ(lines[2], copied_line(2));
  EXPECT_EQ(read_text(icons_ / "64x64/apps/valtorine.png"), "v64");
}

TEST_F(HicolorIcons, PackagesWithoutIconsCreateNoIconFolder) {
  // A file under usr/share/icons but outside hicolor does not count as an icon. An empty package
  // list gives the same skip line.
  auto docs = make_deb("vt-docs", {{"usr/share/doc/vt-docs/README", "docs"}, {"usr/share/icons/README", "x"}});
  for (const auto& packages : {std::vector<fs::path>{docs}, std::vector<fs::path>{}}) {
    auto lines = run(packages);
    EXPECT_EQ(lines, (std::vector<std::string>{"安装用户级 hicolor 图标…", "  [icons] deb 内未找到 hicolor 图标，跳过"}));
    EXPECT_FALSE(fs::exists(home_ / ".local/share/icons"));
  }
}

TEST_F(HicolorIcons, BrokenLinkEndsTheCopyButTheCacheIsRefreshed) {
  auto pkg = make_deb("vt-links", {{H + "48x48/apps/valtorine.png", "v48"}},
                      {{H + "48x48/apps/valtorine-old.png", "does-not-exist.png"}});
  // The dangling link makes the whole copy fail with ENOENT, so no count line is logged, yet the
  // cache is still refreshed.
  auto lines = run({pkg});
  EXPECT_EQ(lines, (std::vector<std::string>{"安装用户级 hicolor 图标…", "  [icons] 拷图标失败（不阻安装）: " + ENOENT_TEXT}));
  EXPECT_TRUE(fs::exists(icons_ / "icon-theme.cache"));
}

TEST_F(HicolorIcons, WarningsAndMissingTools) {
  auto pkg = make_deb("vt-one", {{H + "48x48/apps/valtorine.png", "v48"}});

  // run_dir is a file: the staging folder cannot be made, nothing is unpacked.
  fs::remove_all(run_dir_);
  // With a file where the run folder should be, creating the staging folder fails with ENOTDIR and
  // no further line follows.
  write_text(run_dir_, "");
  EXPECT_EQ(run({pkg}), (std::vector<std::string>{"安装用户级 hicolor 图标…",
                                                  "  [icons] 警告（不阻安装）: 创建 stage 目录失败: Not a directory (os error 20)"}));
  // The real run folder is restored before the next part of the test.
  fs::remove(run_dir_);
  fs::create_directories(run_dir_);

  // Without dpkg-deb on PATH every package is skipped with its line.
  {
    test::TempDir empty_bin;
    // PATH holds only an empty folder, so starting dpkg-deb fails with ENOENT. Each package gets
    // its own skip line, followed by the no-icons line.
    test::ScopedEnv path("PATH", empty_bin.path().string());
    EXPECT_EQ(run({pkg, pkg}), (std::vector<std::string>{"安装用户级 hicolor 图标…",
                                                         "  [icons] dpkg-deb 调用失败（跳过）: " + ENOENT_TEXT,
                                                         "  [icons] dpkg-deb 调用失败（跳过）: " + ENOENT_TEXT,
                                                         "  [icons] deb 内未找到 hicolor 图标，跳过"}));
  }
  // None of the failures create the user icon folder.
  EXPECT_FALSE(fs::exists(home_ / ".local/share/icons"));
}

}  // namespace
}  // namespace vt
