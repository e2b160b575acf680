/*
 * Tests how the gateway and client desktop entries are installed into a private home. They cover
 * which desktop folder is chosen, the exact entry text and file modes written, removal of older
 * entries, and what a failed write does to the log. The fixture points HOME at a temporary folder
 * through a scoped variable and sets the umask to 022 so file modes can be predicted. run() calls
 * install_desktop_entries and returns the log texts the sink recorded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop_entries.hpp"
#include "temp_home.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

// Expected byte-for-byte text of the gateway entry, compared against both its desktop copy and its
// menu copy.
const std::string GATEWAY_ENTRY =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=valtorine-gateway\n"
    "Comment=Valtorine Gateway 控制台\n"
    "Exec=env GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 "
    "LIBGL_ALWAYS_SOFTWARE=1 /opt/valtorine-gateway/launcher\n"
    "Icon=valtorine-gateway\n"
    "Terminal=false\n"
    "Categories=Network;Development;\n"
    "StartupNotify=true\n"
    "StartupWMClass=valtorine-launcher\n";

// Expected text of the client entry. It is written as valtorine.desktop on the desktop but as
// valtorine-next.desktop in the menu folder.
const std::string CLIENT_ENTRY =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=valtorine\n"
    "Comment=Valtorine 智能桌面终端\n"
    "Exec=env GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 "
    "LIBGL_ALWAYS_SOFTWARE=1 /opt/valtorine-next/valtorine-next --ensure-launcher\n"
    "Icon=valtorine-next\n"
    "Terminal=false\n"
    "Categories=Network;Office;Education;\n"
    "StartupNotify=true\n"
    "StartupWMClass=valtorine\n";

// Older entry names that installation deletes from the chosen desktop folder and from the menu
// folder.
const char* LEGACY[] = {"Valtorine Gateway.desktop", "Valtorine.desktop", "瓦托林 网关.desktop", "瓦托林.desktop"};

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Umask 022 keeps the 0755 and 0644 mode checks independent of the caller's umask. TearDown
    // restores the previous mask.
    old_mask_ = ::umask(022);
    fs::create_directories(home_);
  }
  void TearDown() override { ::umask(old_mask_); }

  // Clears earlier events first so each call returns only this installation's lines. The EXPECT
  // inside the loop makes any event that is not a log event fail the test.
  std::vector<std::string> run() {
    sink_.clear();
    install_desktop_entries(sink_);
    for (const auto& e : sink_.events()) EXPECT_EQ(e.name, EVENT_LOG);
    return test::texts(sink_);
  }
  // Expected log lines for a desktop copy and for a menu copy, each ending with the full path.
  std::string desktop_line(const fs::path& p) const { return "[快捷方式] 桌面: " + p.string(); }
  std::string menu_line(const fs::path& p) const { return "[快捷方式] 应用菜单: " + p.string(); }

  test::TempDir tmp_;
  // Members are initialised in declaration order. So tmp_ exists before home_ and menu_ are built
  // from it, and home_ is set before home_env_ points HOME at it.
  fs::path home_ = tmp_ / "home";
  fs::path menu_ = home_ / ".local/share/applications";
  test::ScopedEnv home_env_{"HOME", home_.string()};
  test::RecordingSink sink_;
  mode_t old_mask_ = 0;
};

// The folder named 桌面 wins over Desktop when both exist, and Desktop is the answer when neither
// does. A plain file named 桌面 still counts, so only the name's existence decides.
TEST_F(DesktopEntries, DesktopFolderChoice) {
  struct Case {
    const char* what;
    std::vector<const char*> folders;
    const char* file;  // a plain file instead of a folder
    const char* expected;
  } cases[] = {
      {"neither", {}, nullptr, "Desktop"},
      {"Desktop only", {"Desktop"}, nullptr, "Desktop"},
      {"桌面 only", {"桌面"}, nullptr, "桌面"},
      {"both", {"桌面", "Desktop"}, nullptr, "桌面"},
      {"桌面 is a file", {"Desktop"}, "桌面", "桌面"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty home so folders left by the previous case cannot sway the
    // choice.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const char* f : c.folders) fs::create_directories(home_ / f);
    if (c.file) write_text(home_ / c.file, "");
    EXPECT_EQ(find_desktop_dir(), home_ / c.expected);
    // Finding the folder must not create it: with no folders the home stays empty.
    if (c.folders.empty()) {
      EXPECT_TRUE(fs::is_empty(home_)) << "the answer is not created";
    }
  }
}

// On a fresh home the log lists, for each entry in turn, its desktop copy and then its menu copy.
// Desktop copies get 0755 and menu copies 0644.
TEST_F(DesktopEntries, FreshHomeGetsBothEntriesInBothPlaces) {
  auto lines = run();
  const fs::path desk = home_ / "Desktop";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       desktop_line(desk / "valtorine-gateway.desktop"),
                       menu_line(menu_ / "valtorine-gateway.desktop"),
                       desktop_line(desk / "valtorine.desktop"),
                       menu_line(menu_ / "valtorine-next.desktop"),
                   }));
  struct File {
    fs::path path;
    const std::string& text;
    unsigned mode;
  } files[] = {
      {desk / "valtorine-gateway.desktop", GATEWAY_ENTRY, 0755},
      {desk / "valtorine.desktop", CLIENT_ENTRY, 0755},
      {menu_ / "valtorine-gateway.desktop", GATEWAY_ENTRY, 0644},
      {menu_ / "valtorine-next.desktop", CLIENT_ENTRY, 0644},
  };
  for (const auto& f : files) {
    EXPECT_EQ(read_text(f.path), f.text) << f.path;
    EXPECT_EQ(mode_of(f.path), f.mode) << f.path;
  }
}

// Legacy files are removed from the chosen 桌面 folder and from the menu, but stay in the unused
// Desktop folder. Unrelated entries such as notes.desktop are kept. An earlier copy of an entry is
// overwritten: the desktop copy is reset to 0755, while the menu copy keeps its 0600 bits.
TEST_F(DesktopEntries, LegacyEntriesGoAndEarlierEntriesAreReplaced) {
  const fs::path desk = home_ / "桌面";
  const fs::path other_desk = home_ / "Desktop";
  for (const char* name : LEGACY) {
    write_text(desk / name, "old");
    write_text(menu_ / name, "old");
    write_text(other_desk / name, "old");
  }
  write_text(desk / "notes.desktop", "mine");
  // The 0600 earlier copies in each place show how modes are treated when a file is replaced.
  write_text(desk / "valtorine.desktop", "earlier", fs::perms(0600));
  write_text(menu_ / "valtorine-gateway.desktop", "earlier", fs::perms(0600));

  auto lines = run();
  EXPECT_EQ(lines.size(), 4u);
  for (const char* name : LEGACY) {
    EXPECT_FALSE(fs::exists(desk / name)) << name;
    EXPECT_FALSE(fs::exists(menu_ / name)) << name;
    EXPECT_TRUE(fs::exists(other_desk / name)) << "the unused folder is left alone: " << name;
  }
  EXPECT_EQ(read_text(desk / "notes.desktop"), "mine");
  EXPECT_EQ(read_text(desk / "valtorine.desktop"), CLIENT_ENTRY);
  EXPECT_EQ(mode_of(desk / "valtorine.desktop"), 0755u);
  EXPECT_EQ(read_text(menu_ / "valtorine-gateway.desktop"), GATEWAY_ENTRY);
  EXPECT_EQ(mode_of(menu_ / "valtorine-gateway.desktop"), 0600u) << "menu copies keep their bits";
  // Nothing is written into the unused Desktop folder.
  EXPECT_FALSE(fs::exists(other_desk / "valtorine-gateway.desktop"));
}

// A copy that cannot be written gets no log line but does not stop the others. A folder where the
// gateway's desktop file belongs drops only that line. A file where the menu folder belongs drops
// both menu lines.
TEST_F(DesktopEntries, FailedWriteLogsNothingForThatCopyOnly) {
  const fs::path desk = home_ / "Desktop";
  struct Case {
    const char* what;
    fs::path folder_in_the_way;  // a folder where an entry file belongs
    fs::path file_in_the_way;    // a file where a folder belongs
    std::vector<std::string> expected;
  } cases[] = {
      {"desktop gateway entry is a folder",
       desk / "valtorine-gateway.desktop",
       {},
       {menu_line(menu_ / "valtorine-gateway.desktop"), desktop_line(desk / "valtorine.desktop"),
        menu_line(menu_ / "valtorine-next.desktop")}},
      {"menu folder is a file",
       {},
       menu_,
       {desktop_line(desk / "valtorine-gateway.desktop"), desktop_line(desk / "valtorine.desktop")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(home_);
    // An empty path means the case places no such obstacle.
    if (!c.folder_in_the_way.empty()) fs::create_directories(c.folder_in_the_way);
    if (!c.file_in_the_way.empty()) write_text(c.file_in_the_way, "x");
    EXPECT_EQ(run(), c.expected);
  }
}

}  // namespace
}  // namespace vt
