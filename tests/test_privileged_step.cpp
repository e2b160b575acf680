// The privileged step with stand-in pkexec programs that never run the script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string_view>

#include "digest.hpp"
#include "fifo_watchdog.hpp"
#include "json_out.hpp"
#include "other_user.hpp"
#include "privileged_step.hpp"
#include "process.hpp"
#include "recording_sink.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::as_verified;
using test::RecordedEvent;
using test::RecordingSink;
using test::unless_held_by;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error, so callers compare contents only where the file is known to exist.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates any missing parent folders, replaces the file's contents, and then sets the mode with
// chmod, so the mode given here wins over whatever the umask left on a new file. The fake pkexec
// depends on this to get its 0755 execute bits.
void write_all(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// Returns only the permission, setuid, setgid and sticky bits (mask 07777), without the file-type
// bits, so a private folder compares equal to 0700u. EXPECT is used rather than ASSERT, so a
// failed stat is reported and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts matches that do not overlap: after each hit the search resumes past the whole needle. For
// example, "aaaa" holds "aa" twice, not three times.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Text events carry their payload as a quoted JSON string. This lets expected events be compared
// byte for byte with what the sink recorded.
RecordedEvent log_event(std::string_view text) { return {"setup-log", json::quote(text)}; }
RecordedEvent status_event(std::string_view text) { return {"setup-status", json::quote(text)}; }
// Progress payloads are bare numbers with no JSON quoting. For example, progress_event("65")
// records the payload 65, not "65".
RecordedEvent progress_event(std::string_view number) { return {"setup-progress", std::string(number)}; }

// Two events match when both their name and their payload are equal. No other fields of
// RecordedEvent take part in the comparison.
MATCHER_P(IsEvent, expected, "") { return arg.name == expected.name && arg.payload == expected.payload; }

// Wraps each expected event in IsEvent so that ElementsAreArray can check the whole sequence in
// order. On a mismatch, gmock then reports the position where the sequences differ.
std::vector<::testing::Matcher<RecordedEvent>> events_matching(const std::vector<RecordedEvent>& expected) {
  std::vector<::testing::Matcher<RecordedEvent>> m;
  for (const auto& e : expected) m.push_back(IsEvent(e));
  return m;
}

// Copies out only the "setup-log" payloads, each still in its quoted JSON form, dropping status
// and progress events.
std::vector<std::string> log_lines(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& p : sink.payloads("setup-log")) out.push_back(p);
  return out;
}

// A private TMPDIR and a PATH whose only pkexec is one the test writes.
class PrivilegedStep : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place and creates the folder as private to the user. Each test
  // therefore gets its own root, and parallel runs do not collide.
  void SetUp() override {
    // data() on a std::string gives a writable buffer, which mkdtemp needs because it rewrites the
    // template in place.
    std::string templ = (fs::temp_directory_path() / "vt-priv-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(tmp());
    fs::create_directories(bin());
    // Pointing TMPDIR here means run folders made by the code under test land in tmp(), where
    // run_dirs() can list them and TearDown removes them.
    save_env("TMPDIR", tmp().string());
    // Nothing but bin(): the machine's real pkexec must never be found.
    save_env("PATH", bin().string());
  }
  // Restores the variables in the reverse order of saving. If one name was saved twice, its oldest
  // value is written last and wins. remove_all takes an error_code so that a failed cleanup never
  // throws from TearDown.
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Only variables saved through this method are restored. Tests that call setenv directly rely on
  // an earlier save_env of the same name, as all TMPDIR changes here do.
  void save_env(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // nullopt records "was unset" as distinct from "was empty". The two must differ because
    // create_run_dir treats an empty TMPDIR as unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path bin() const { return root_ / "bin"; }
  // Records its arguments, one a line, and where its standard input comes from.
  void fake_pkexec(const std::string& body) {
    // The script first sets its own PATH, because the test's PATH holds only bin() and tools such
    // as readlink would not be found. It writes one argument per line to root_/args and the target
    // of its stdin to root_/stdin, then runs the test's body. Mode 0755 lets it be executed.
    write_all(bin() / "pkexec",
              "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > " + shell_quote((root_ / "args").string()) +
                  "\nreadlink /proc/self/fd/0 > " + shell_quote((root_ / "stdin").string()) + "\n" + body + "\n",
              0755);
  }
  // Places package files under root_/cache/dir/name. The same name can then exist in two different
  // dirs, which the same-name staging test needs.
  fs::path cached(const std::string& dir, const std::string& name, const std::string& content) {
    fs::path p = root_ / "cache" / dir / name;
    write_all(p, content);
    return p;
  }
  // Lists whatever is in tmp(). Since TMPDIR points there, this gives the run folders that
  // create_run_dir made during the test.
  std::vector<fs::path> run_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path());
    return out;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // One sink is shared by every create_run_dir call in a test. Tests that check its events clear
  // it before each call.
  RecordingSink run_dir_log_;  // what creating a run folder logged
};

// A quoted word is the path wrapped in single quotes, with each embedded quote written as '\'' .
// For example, it's becomes 'it'\''s'. The empty path gives '' so that it stays one word.
TEST(ShellQuote, MakesOneLiteralShellWord) {
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/tmp/r/gateway.deb", "'/tmp/r/gateway.deb'"},
      {"/tmp/r/it's.deb", "'/tmp/r/it'\\''s.deb'"},
      {"''", "''\\'''\\'''"},
      {"", "''"},
      {"/tmp/r/a b $HOME `id` *?[x] \\n.deb", "'/tmp/r/a b $HOME `id` *?[x] \\n.deb'"},
      {"/tmp/r/line\nbreak.deb", "'/tmp/r/line\nbreak.deb'"},
  };
  // Each case is checked twice: against the exact expected text, and by having bash print the word
  // between angle brackets. The round trip proves that $, backticks, globs, backslashes and
  // newlines reach bash as literal text and as one argument.
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.path), c.quoted);
    // bash must read it back as exactly one argument with the path's text.
    auto echoed = run_captured({"bash", "-c", "printf '<%s>' " + shell_quote(c.path)});
    ASSERT_TRUE(echoed && echoed->success()) << c.path;
    EXPECT_EQ(echoed->out, "<" + c.path + ">");
  }
}

TEST(RenderScript, TemplateIsPlainBashWithItsPlaceholders) {
  // The installer runs this text as "bash <script>", as the pkexec arguments checked below show,
  // so no shebang is needed. The test also rejects CR and tab characters.
  std::string_view t = INSTALL_SCRIPT_TEMPLATE;
  EXPECT_FALSE(t.starts_with("#!"));
  EXPECT_TRUE(t.ends_with("\n"));
  EXPECT_EQ(t.find('\r'), std::string_view::npos);
  EXPECT_EQ(t.find('\t'), std::string_view::npos);
  // There are five package-list slots and one mode slot. ReplacesEveryPackageOccurrenceThenTheMode
  // depends on these counts for its size arithmetic.
  EXPECT_EQ(count_of(t, "__DEBS__"), 5u);
  EXPECT_EQ(count_of(t, "__MODE__"), 1u);
  // The script names its log and unpack area itself; package names are checked against these.
  EXPECT_THAT(t, HasSubstr("=\"$RUN_DIR/" + std::string(SCRIPT_LOG_FILE_NAME) + "\"\n"));
  EXPECT_THAT(t, HasSubstr("=\"$RUN_DIR/" + std::string(EXTRACT_DIR_NAME) + "\"\n"));
  // bash -n parses the rendered script without running any command, so a syntax error introduced
  // by a template edit fails here.
  auto syntax = run_captured({"bash", "-n", "-c", std::string(render_script_text({"/tmp/r/a.deb"}, "deb"))});
  ASSERT_TRUE(syntax);
  EXPECT_TRUE(syntax->success()) << syntax->err;
}

TEST(RenderScript, ReplacesEveryPackageOccurrenceThenTheMode) {
  // This is the two paths quoted and joined by a single space. It is the exact text expected at
  // each of the five package slots.
  const std::string joined = "'/tmp/r/gateway.deb' '/tmp/r/next.deb'";
  std::string text = render_script_text({"/tmp/r/gateway.deb", "/tmp/r/next.deb"}, "deb");
  EXPECT_EQ(count_of(text, joined), 5u);
  EXPECT_EQ(count_of(text, "__DEBS__"), 0u);
  EXPECT_EQ(count_of(text, "__MODE__"), 0u);
  EXPECT_THAT(text, HasSubstr("apt-get install -y --reinstall --allow-downgrades " + joined + "\n"));
  EXPECT_THAT(text, HasSubstr("dpkg -i " + joined + "\n"));
  EXPECT_THAT(text, HasSubstr("echo \"[SETUP] 安装模式: deb\"\n"));
  // Nothing but the placeholders changes.
  EXPECT_EQ(text.size(), INSTALL_SCRIPT_TEMPLATE.size() + 5 * (joined.size() - 8) + 3 - 8);
}

TEST(RenderScript, QuotesAndModeInsideFileNames) {
  // A file name that itself contains the mode placeholder is rewritten too. For example,
  // x__MODE__y.deb turns into xdeby.deb, because package words are substituted before the mode
  // pass runs.
  std::string text = render_script_text({"/tmp/r/it's.deb", "/tmp/r/x__MODE__y.deb"}, "deb");
  // The mode pass runs over the package words too.
  EXPECT_EQ(count_of(text, "'/tmp/r/it'\\''s.deb' '/tmp/r/xdeby.deb'"), 5u);
  EXPECT_EQ(count_of(text, "__MODE__"), 0u);
}

// The script must name the files that exist, byte for byte, whatever the log lines show.
TEST(RenderScript, QuotesTheRealBytesOfEachPath) {
  // This path holds bytes that are not plain ASCII, plus a quote. The script must carry these
  // bytes unchanged rather than a cleaned-up form.
  const std::string odd = "/tmp/caf\xe9-\xff\xfe/it's.deb";
  const std::string plain = "/tmp/r/next.deb";
  std::string text = render_script_text({odd, plain}, "deb");
  const std::string joined = shell_quote(odd) + " " + shell_quote(plain);
  EXPECT_EQ(count_of(text, joined), 5u);
  // The three-byte sequence counted here is what log lines put in place of bad bytes, as shown in
  // ScriptOutputIsLoggedStdoutFirstThenStderr. It must never appear in the script.
  EXPECT_EQ(count_of(text, "\xEF\xBF\xBD"), 0u);
  // bash reads the word back as the path's own bytes.
  auto echoed = run_captured({"bash", "-c", "printf '<%s>' " + shell_quote(odd)});
  ASSERT_TRUE(echoed && echoed->success());
  EXPECT_EQ(echoed->out, "<" + odd + ">");
}

TEST_F(PrivilegedStep, RunDirIsFreshPrivateAndAbsolute) {
  // Two calls in a row must give two different folders. Each must be directly inside TMPDIR, start
  // with RUN_DIR_PREFIX followed by more characters, and have mode 0700.
  auto a = create_run_dir(run_dir_log_);
  auto b = create_run_dir(run_dir_log_);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  for (const auto& d : {*a, *b}) {
    EXPECT_EQ(d.parent_path(), tmp());
    EXPECT_THAT(d.filename().string(), StartsWith(std::string(RUN_DIR_PREFIX)));
    EXPECT_GT(d.filename().string().size(), RUN_DIR_PREFIX.size());
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(mode_of(d), 0700u);
  }

  // A relative TMPDIR still gives an absolute path.
  fs::path cwd = fs::current_path();
  // The working folder changes to root_ so that the relative TMPDIR "tmp" names tmp(). It is
  // restored before any assertion that might return early.
  fs::current_path(root_);
  ::setenv("TMPDIR", "tmp", 1);
  auto rel = create_run_dir(run_dir_log_);
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error();
  EXPECT_TRUE(rel->is_absolute());
  // Both sides are canonicalised, because the returned path may reach tmp() by a different but
  // equivalent spelling.
  EXPECT_EQ(fs::canonical(rel->parent_path()), fs::canonical(tmp()));

  // An empty TMPDIR counts as unset.
  ::setenv("TMPDIR", "", 1);
  auto fallback = create_run_dir(run_dir_log_);
  ASSERT_TRUE(fallback) << fallback.error();
  // Once TMPDIR is empty, the folder falls back to /tmp. That folder is outside root_, so the test
  // removes it itself.
  EXPECT_EQ(fallback->parent_path(), "/tmp");
  EXPECT_EQ(mode_of(*fallback), 0700u);
  std::error_code ec;
  fs::remove(*fallback, ec);
}

// Under folders that only root and the user control, a TMPDIR that cannot be used is
// the user's own mistake, and the step says so rather than go elsewhere.
TEST_F(PrivilegedStep, RunDirFailureNamesTheCause) {
  // There are three ways for TMPDIR to be unusable: a regular file, a missing path, and a symlink
  // named loop that points to itself. Each must fail with its own errno text.
  write_all(root_ / "not-a-dir", "x");
  fs::create_directory_symlink("loop", root_ / "loop");
  const struct {
    const char* name;
    int error;
  } cases[] = {{"not-a-dir", ENOTDIR}, {"missing", ENOENT}, {"loop", ELOOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", (root_ / c.name).c_str(), 1);
    run_dir_log_.clear();
    auto d = create_run_dir(run_dir_log_);
    ASSERT_FALSE(d);
    // The error carries a fixed prefix plus the OS text for the errno. Nothing is logged, which
    // shows there was no silent move to another folder.
    EXPECT_EQ(d.error(), "创建临时目录失败: " + os_error_text(c.error));
    EXPECT_TRUE(run_dir_log_.events().empty());
  }
}

// Three sources go in, two of them named pkg.deb from different cache dirs. They are copied in the
// given order into the run folder.
TEST_F(PrivilegedStep, StagingCopiesInOrderAndSameNamesReplace) {
  auto run_dir = create_run_dir(run_dir_log_);
  ASSERT_TRUE(run_dir);
  fs::path first = cached("a", "pkg.deb", "first");
  fs::path second = cached("b", "pkg.deb", "second");
  fs::path other = cached("a", "other's $x.deb", "other");
  RecordingSink sink;
  // The result keeps one entry per source, so dst appears twice. The later copy overwrites the
  // earlier one, which leaves "second" on disk.
  auto staged = stage_debs_in_tmp(sink, as_verified({first, other, second}), *run_dir);
  ASSERT_TRUE(staged) << staged.error();
  fs::path dst = *run_dir / "pkg.deb";
  EXPECT_THAT(*staged, ElementsAre(dst, *run_dir / "other's $x.deb", dst));
  EXPECT_EQ(read_all(dst), "second");
  EXPECT_EQ(read_all(*run_dir / "other's $x.deb"), "other");
  // One log line is written per copy, in the same order, in the form "  [复制] source →
  // destination".
  EXPECT_THAT(log_lines(sink), ElementsAre(json::quote("  [复制] " + first.string() + " → " + dst.string()),
                                           json::quote("  [复制] " + other.string() + " → " + (*run_dir / "other's $x.deb").string()),
                                           json::quote("  [复制] " + second.string() + " → " + dst.string())));
  std::string q = shell_quote(dst.string());
  // The script names dst twice, just as the staged list does. Duplicates are passed through to
  // dpkg rather than removed.
  EXPECT_THAT(render_script_text(*staged, "deb"), HasSubstr("dpkg -i " + q + " " + shell_quote((*run_dir / "other's $x.deb").string()) + " " + q + "\n"));
}

TEST_F(PrivilegedStep, StagingStopsAtTheFirstFailedCopy) {
  auto run_dir = create_run_dir(run_dir_log_);
  ASSERT_TRUE(run_dir);
  fs::path good = cached("a", "good.deb", "good");
  fs::path missing = root_ / "cache" / "a" / "missing.deb";
  fs::path later = cached("a", "later.deb", "later");
  RecordingSink sink;
  // The missing file sits in the middle. The copy before it must stay in place, and the one after
  // it must never be attempted.
  auto staged = stage_debs_in_tmp(sink, as_verified({good, missing, later}), *run_dir);
  ASSERT_FALSE(staged);
  // The error names the source path that failed and the OS text for its errno, here ENOENT for a
  // file that does not exist.
  EXPECT_EQ(staged.error(), "复制 deb 到 /tmp 失败: " + missing.string() + " -> " + os_error_text(ENOENT));
  EXPECT_TRUE(fs::exists(*run_dir / "good.deb"));
  EXPECT_FALSE(fs::exists(*run_dir / "later.deb"));
  // There are two log lines, one for good.deb and one for the missing file. So the copy line is
  // logged before the copy is tried, and nothing is logged for later.deb.
  EXPECT_EQ(log_lines(sink).size(), 2u);
}

TEST_F(PrivilegedStep, StagedCopyMustHoldTheVerifiedBytes) {
  fs::path real = cached("a", "real.deb", "the verified bytes");
  fs::path link = root_ / "cache" / "a" / "link.deb";
  fs::create_symlink(real, link);
  fs::path fifo = root_ / "cache" / "a" / "fifo.deb";
  // A fifo with no writer is one of the cases. Its expected digest is that of empty content, yet
  // staging must still refuse it with EINVAL.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string name;
    VerifiedPackage package;
    std::optional<std::string> cause;  // none: staged
  };
  // Each case pairs a cache path with the digest that staging must check the copy against. cause
  // holds the expected text after the error prefix, and nullopt means the copy is staged.
  const std::vector<Case> cases = {
      {"the bytes that were verified", {real, test::digest_of("the verified bytes")}, std::nullopt},
      {"other bytes than were verified", {real, test::digest_of("other bytes")},
       "副本的 sha256 与清单不一致（清单: " + test::digest_of("other bytes") + "，副本: " +
           test::digest_of("the verified bytes") + "）"},
      {"a link in the cache", {link, test::digest_of("the verified bytes")}, os_error_text(ELOOP)},
      // Nothing writes to it: a blocking open would wait for good, and nothing can cancel the step.
      {"a fifo in the cache", {fifo, test::digest_of("")}, os_error_text(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run_dir = create_run_dir(run_dir_log_);
    ASSERT_TRUE(run_dir);
    RecordingSink sink;
    // A fresh run folder is made for each case, so fs::is_empty below shows that a refused copy
    // leaves nothing behind.
    auto staged = unless_held_by(fifo, [&] { return stage_debs_in_tmp(sink, {c.package}, *run_dir); });
    // The copy is named after the source's file name. For a link, that is link.deb, not the name
    // of its target.
    const fs::path dst = *run_dir / c.package.path.filename();
    if (!c.cause) {
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_THAT(*staged, ElementsAre(dst));
      EXPECT_EQ(read_all(dst), "the verified bytes");
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error(), "复制 deb 到 /tmp 失败: " + c.package.path.string() + " -> " + *c.cause);
      // After a digest mismatch, a symlink or a fifo, the run folder must hold no partial or
      // rejected copy.
      EXPECT_TRUE(fs::is_empty(*run_dir));
    }
  }
}

// Root runs the script in run_dir, so no other user may control the folder it lies in
// or any folder above it; the sticky bit does not bind a folder's own owner.
TEST_F(PrivilegedStep, RunDirOnlyWhereNoOtherUserCanMoveIt) {
  // Making folders owned by another uid, and running commands as that uid, needs an effective uid
  // of 0. So the test skips for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
  const uid_t other = test::unused_uid();
  const std::string theirs = " 属于其他用户（uid " + std::to_string(other) + "）";
  // root_ is opened to 0755 and pub is given 01777, the same mode as /tmp, so the other uid can
  // reach pub and create entries in it.
  fs::permissions(root_, fs::perms(0755));
  const fs::path pub = root_ / "pub";
  fs::create_directories(pub);
  fs::permissions(pub, fs::perms(01777));
  auto mkdir_as_other = [&](const fs::path& p, const char* mode) {
    auto made = test::run_as(other, {"/bin/mkdir", "-m", mode, p.string()});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  };
  auto link_as_other = [&](const char* target, const fs::path& p) {
    auto made = test::run_as(other, {"/bin/ln", "-s", target, p.string()});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  };
  auto mkdir_mine = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // The fallback folder is passed to create_run_dir explicitly. Every case that rejects TMPDIR
  // must end up here, with one log line giving the reason.
  const fs::path fallback = root_ / "fallback";
  mkdir_mine(fallback, 0700);

  struct Case {
    std::string name;
    fs::path tmpdir;
    std::function<void()> prepare;
    std::optional<std::string> passed_over;  // none: run_dir lies in TMPDIR
  };
  // Accepted cases are a private folder of the user's own, a sticky folder open to all, and a link
  // to a private folder. Every other case gives passed_over, the reason expected in the log line.
  const std::vector<Case> cases = {
      {"the user's own, private", pub / "mine", [&] { mkdir_mine(pub / "mine", 0700); }, std::nullopt},
      {"open to all with the sticky bit, like /tmp", pub, [] {}, std::nullopt},
      {"a link to the user's own folder", pub / "link",
       [&] {
         mkdir_mine(root_ / "aim", 0700);
         fs::create_directory_symlink(root_ / "aim", pub / "link");
       },
       std::nullopt},
      {"the user's own, writable by the group", pub / "group", [&] { mkdir_mine(pub / "group", 0775); },
       (pub / "group").string() + " 可被其他用户写入且没有粘滞位（权限 0775）"},
      {"another user's, with the sticky bit", pub / "theirs", [&] { mkdir_as_other(pub / "theirs", "1777"); },
       (pub / "theirs").string() + theirs},
      {"the user's own inside another user's folder", pub / "their-home" / "mine",
       [&] {
         mkdir_as_other(pub / "their-home", "0755");
         mkdir_mine(pub / "their-home" / "mine", 0700);
       },
       (pub / "their-home").string() + theirs},
      // Whether the path resolves must not be another user's choice: missing or looping,
      // it falls back as it does when it exists.
      {"missing, inside another user's folder", pub / "their-open" / "missing",
       [&] { mkdir_as_other(pub / "their-open", "0777"); }, (pub / "their-open").string() + theirs},
      {"a link loop inside another user's folder", pub / "their-loop" / "loop",
       [&] {
         mkdir_as_other(pub / "their-loop", "0755");
         link_as_other("loop", pub / "their-loop" / "loop");
       },
       (pub / "their-loop").string() + theirs},
      {"another user's looping link", pub / "loop-of-theirs", [&] { link_as_other("loop-of-theirs", pub / "loop-of-theirs"); },
       (pub / "loop-of-theirs").string() + theirs},
      {"missing, inside a folder open to all without the sticky bit", pub / "open" / "missing",
       [&] { mkdir_mine(pub / "open", 0777); },
       (pub / "open").string() + " 可被其他用户写入且没有粘滞位（权限 0777）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    run_dir_log_.clear();
    // A failure here is reported without stopping the loop, so one bad case does not hide the
    // remaining ones.
    auto made = create_run_dir(run_dir_log_, fallback);
    if (!made) {
      ADD_FAILURE() << made.error();
      continue;
    }
    EXPECT_EQ(mode_of(*made), 0700u);
    if (c.passed_over) {
      EXPECT_EQ(made->parent_path(), fallback);
      EXPECT_THAT(log_lines(run_dir_log_),
                  ElementsAre(json::quote("[临时] 临时目录 " + c.tmpdir.string() + " 不可用（" + *c.passed_over + "），改用 " +
                                          fallback.string())));
      std::error_code ec;
      // A rejected TMPDIR must be left empty. That proves the step never created anything there
      // before falling back.
      if (fs::is_directory(c.tmpdir, ec))
        for (const auto& e : fs::directory_iterator(c.tmpdir)) ADD_FAILURE() << "left in TMPDIR: " << e.path();
    } else {
      // For accepted cases the run folder lies in the resolved TMPDIR. For the link case, that
      // means inside aim, not beside the link.
      EXPECT_EQ(made->parent_path(), fs::canonical(c.tmpdir));
      EXPECT_TRUE(run_dir_log_.events().empty());
    }
  }

  // When the fallback is no better, the step fails and says why.
  mkdir_as_other(pub / "theirs-too", "1777");
  ::setenv("TMPDIR", (pub / "theirs").c_str(), 1);
  run_dir_log_.clear();
  // TMPDIR and the fallback are both owned by the other uid. The error then gives the fallback's
  // reason, and neither folder gets a run folder.
  auto refused = create_run_dir(run_dir_log_, pub / "theirs-too");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "创建临时目录失败: " + (pub / "theirs-too").string() + theirs);
  EXPECT_TRUE(fs::is_empty(pub / "theirs") && fs::is_empty(pub / "theirs-too"));
}

// This flag makes main run run_temp_child instead of the tests. The test binary can then be
// started as another uid to call the real functions.
constexpr std::string_view TEMP_CHILD_FLAG = "--temp-child";

// argv: flag, "run-dir" and the fallback, or "cache" and the wanted cache. Prints the
// folder made, then the "setup-log" payloads or why the cache was passed over; or
// "error: " and the error.
int run_temp_child(char** argv) {
  // main only calls this when argc is 4, so argv[2] and argv[3] always exist here.
  const std::string_view what = argv[2];
  if (what == "run-dir") {
    RecordingSink sink;
    auto made = create_run_dir(sink, argv[3]);
    // An error prints just one line. The parent test's check for two lines then fails and shows
    // this output.
    if (!made) return std::printf("error: %s\n", made.error().c_str()), 0;
    std::printf("%s\n", made->c_str());
    for (const auto& p : sink.payloads("setup-log")) std::printf("%s\n", p.c_str());
    ::rmdir(made->c_str());
  } else {
    // For the "cache" mode the second line printed is the reason the wanted folder was passed
    // over. It is empty when that folder was used.
    auto cache = claim_cache_folder(argv[3]);
    if (!cache) return std::printf("error: %s\n", cache.error().c_str()), 0;
    std::printf("%s\n%s\n", cache->dir.c_str(), cache->passed_over.value_or("").c_str());
  }
  return 0;
}

// A TMPDIR that the user may not search cannot even be resolved (its folder's owner
// closed it, say): the run folder and the cache's private folder fall back as from a
// TMPDIR that another user controls. Root may search any folder, so the steps run as
// a user of their own.
TEST_F(PrivilegedStep, TmpdirTheUserCannotSearchIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const uid_t user = test::unused_uid();
  // owner is searched for from user + 1, so the two uids differ. A folder owned by owner is then
  // another user's folder from the child's point of view.
  const uid_t owner = test::unused_uid(user + 1);
  const std::string theirs = " 属于其他用户（uid " + std::to_string(owner) + "）";
  fs::permissions(root_, fs::perms(0755));
  const fs::path pub = root_ / "pub", child = root_ / "child", fallback = root_ / "fallback";
  // The test binary is copied under root_ with mode 0755, so the unprivileged uid can execute it
  // even if the build folder is closed to it.
  fs::copy_file("/proc/self/exe", child);
  fs::permissions(child, fs::perms(0755));
  // chmod comes before chown here. Both run as root, so the mode is set on the folder before its
  // ownership is handed over.
  auto folder = [](const fs::path& p, mode_t mode, uid_t uid) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
  };
  folder(pub, 01777, 0);
  folder(fallback, 0700, user);
  // Folders that were open until their owners closed them.
  folder(pub / "closed" / "tmp", 01777, owner);
  folder(pub / "closed", 0700, owner);
  folder(pub / "root-closed" / "tmp", 01777, 0);
  folder(pub / "root-closed", 0700, 0);
  // This is the cache folder the child asks for, and it belongs to owner. claim_cache_folder must
  // pass it over with the uid in its reason and use SYSTEM_TEMP_DIR instead.
  folder(pub / "valtorine-setup", 0755, owner);
  const std::string denied = os_error_text(EACCES);

  struct Case {
    std::string name;
    fs::path tmpdir;
    std::string what, arg;
    fs::path parent;   // where the folder is made
    std::string told;  // the run folder's log line, or why the cache was passed over
  };
  auto temp_line = [&](const fs::path& tmpdir, const std::string& why) {
    return json::quote("[临时] 临时目录 " + tmpdir.string() + " 不可用（" + why + "），改用 " + fallback.string());
  };
  // A closed folder owned by another uid is rejected for its owner. Root's closed folders are not
  // another user's, so they are rejected with the plain EACCES text instead.
  const std::vector<Case> cases = {
      {"inside another user's closed folder", pub / "closed" / "tmp", "run-dir", fallback.string(), fallback,
       temp_line(pub / "closed" / "tmp", (pub / "closed").string() + theirs)},
      {"inside root's closed folder", pub / "root-closed" / "tmp", "run-dir", fallback.string(), fallback,
       temp_line(pub / "root-closed" / "tmp", denied)},
      {"root's closed folder itself", pub / "root-closed", "run-dir", fallback.string(), fallback,
       temp_line(pub / "root-closed", denied)},
      {"the cache's private folder", pub / "closed" / "tmp", "cache", (pub / "valtorine-setup").string(),
       SYSTEM_TEMP_DIR, "属于其他用户（uid " + std::to_string(owner) + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env sets TMPDIR only for the child, which runs the real step code under the unprivileged
    // uid.
    auto ran = test::run_as(user, {"/usr/bin/env", "TMPDIR=" + c.tmpdir.string(), child.string(),
                                   std::string(TEMP_CHILD_FLAG), c.what, c.arg});
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    std::vector<std::string> lines;
    std::istringstream in(ran->out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() != 2) {
      ADD_FAILURE() << ran->out;
      continue;
    }
    EXPECT_EQ(fs::path(lines[0]).parent_path(), c.parent);
    EXPECT_EQ(lines[1], c.told);
  }
  // Every run-dir case printed a folder inside the fallback and then removed it in the child, so
  // nothing may remain.
  EXPECT_TRUE(fs::is_empty(fallback));
}

// The owner of a shared temporary folder waits for the script, moves run_dir away and
// puts a folder with a script of its own in its place before root runs it.
TEST_F(PrivilegedStep, OwnerOfTheTemporaryFolderCannotSwapTheScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  const uid_t other = test::unused_uid();
  fs::permissions(root_, fs::perms(0755));
  fs::create_directories(root_ / "pub");
  fs::permissions(root_ / "pub", fs::perms(01777));
  auto made = test::run_as(other, {"/bin/mkdir", "-m", "1777", (root_ / "pub" / "theirs").string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  ::setenv("TMPDIR", (root_ / "pub" / "theirs").c_str(), 1);
  // The fake pkexec drops to the other uid. While acting as that uid, it tries to move the run
  // folder ($2's dirname, since $1 is "bash") aside and plant a different script, then copies
  // whatever script path it was given.
  const std::string id = std::to_string(other);
  fake_pkexec("d=$(dirname \"$2\")\n"
              "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- sh -c '"
              "mv \"$1\" \"$1.moved\" && mkdir \"$1\" && "
              "echo \"echo attacker script running as uid \\$(id -u)\" > \"$1/valtorine-install.sh\"' sh \"$d\" 2>/dev/null\n"
              "cp \"$2\" " + shell_quote((root_ / "seen-script").string()) + "\nexit 0");
  // The launcher only has to exist, so that the step ends in success and the script it handed over
  // can be compared.
  write_all(root_ / "launcher", "#!/bin/sh\n", 0755);
  const fs::path pkg = cached("a", "pkg.deb", "package bytes");
  RecordingSink sink;
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  auto installed = run_privileged_install(sink, as_verified({pkg}), "deb", flag, root_ / "launcher");
  ASSERT_TRUE(installed) << installed.error();
  const fs::path in_tmp = installed->run_dir;
  // TMPDIR belongs to another uid, so the run folder must be in SYSTEM_TEMP_DIR. There the other
  // uid's move fails (its errors are discarded), and the script stays the installer's own.
  EXPECT_EQ(in_tmp.parent_path(), fs::path(SYSTEM_TEMP_DIR));
  // What pkexec was handed is the installer's own script, byte for byte.
  EXPECT_EQ(read_all(root_ / "seen-script"), render_script_text({in_tmp / "pkg.deb"}, "deb"));
  EXPECT_TRUE(fs::is_empty(root_ / "pub" / "theirs"));
  std::error_code ec;
  // The run folder is outside root_, so the test removes it itself.
  fs::remove_all(in_tmp, ec);
}

TEST_F(PrivilegedStep, ScriptIsWrittenExecutableOrNamedInTheError) {
  auto run_dir = create_run_dir(run_dir_log_);
  ASSERT_TRUE(run_dir);
  RecordingSink sink;
  std::vector<fs::path> staged{*run_dir / "a.deb"};
  ::umask(077);
  auto script = render_install_script(sink, staged, "deb", *run_dir);
  ::umask(022);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(*script, *run_dir / "valtorine-install.sh");
  std::string text = render_script_text(staged, "deb");
  EXPECT_EQ(read_all(*script), text);
  EXPECT_EQ(mode_of(*script), 0755u);
  EXPECT_THAT(log_lines(sink), ElementsAre(json::quote("  [脚本] 已写 " + script->string() + " (" +
                                                       std::to_string(text.size()) + " bytes)")));

  auto blocked = create_run_dir(run_dir_log_);
  ASSERT_TRUE(blocked);
  // A directory at the script's path makes writing fail with EISDIR. The error names that path,
  // and nothing is logged.
  fs::create_directory(*blocked / "valtorine-install.sh");
  RecordingSink quiet;
  auto failed = render_install_script(quiet, staged, "deb", *blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "写安装脚本到 " + (*blocked / "valtorine-install.sh").string() + " 失败: " + os_error_text(EISDIR));
  EXPECT_TRUE(quiet.events().empty());
}

TEST(OutputLines, SplitsAtLineFeedsAndSkipsBlankLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"crlf\r\nnext\r\n", {"crlf", "next"}},
      {"a\r\r\n", {"a\r"}},
      {"no line feed", {"no line feed"}},
      {"first\nlast\r", {"first", "last\r"}},
      {"  lead\n\tlead tab\ntrail  \n", {"  lead", "\tlead tab", "trail  "}},
      {"\n\n \n\t\r\n\r\n\xe3\x80\x80\n\xc2\xa0\xe2\x80\x83\n \r", {}},
      {"x\n\n\ny", {"x", "y"}},
      {"\xe3\x80\x80全角\n", {"\xe3\x80\x80全角"}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

TEST_F(PrivilegedStep, ScriptOutputIsLoggedStdoutFirstThenStderr) {
  // The fake writes to stderr first. The expected events still list all stdout lines before any
  // stderr line, which shows the two streams are logged separately, stdout first.
  fake_pkexec(
      "printf 'err first\\n' >&2\n"
      "printf 'out1\\r\\n  indented\\n\\n \\n' \n"
      "printf 'bad \\377 byte\\n' >&2\n"
      "printf 'last\\r'\n"
      "exit 0");
  RecordingSink sink;
  fs::path script = root_ / "x" / "valtorine-install.sh";
  ASSERT_TRUE(run_install_script(sink, script));
  // Each line is indented by two spaces, and stderr lines also get "[stderr]". A byte that is not
  // valid UTF-8 shows up as the replacement sequence, the blank stdout lines are dropped, and a
  // trailing CR is kept.
  EXPECT_THAT(sink.events(), ElementsAreArray(events_matching({
                                 log_event("  out1"),
                                 log_event("    indented"),
                                 log_event("  last\r"),
                                 log_event("  [stderr] err first"),
                                 log_event("  [stderr] bad \xef\xbf\xbd byte"),
                             })));
  // pkexec is given "bash" and the script path, and its stdin is /dev/null. The script path does
  // not need to exist, because the fake never runs it.
  EXPECT_EQ(read_all(root_ / "args"), "bash\n" + script.string() + "\n");
  EXPECT_EQ(read_all(root_ / "stdin"), "/dev/null\n");
}

TEST_F(PrivilegedStep, ExitStatusDecidesTheError) {
  // Exit 99 alone gets VERIFY_HINT. Every other nonzero status, including a death by signal
  // (reported as -1), gets COMMON_HINT with the number.
  const std::string verify = "安装失败（exit=99）。" + std::string(VERIFY_HINT);
  auto common = [](const char* code) { return "安装失败（exit=" + std::string(code) + "）。" + std::string(COMMON_HINT); };
  struct Case {
    std::string exit;
    std::optional<std::string> error;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 1", common("1")},
      {"exit 99", verify},
      {"exit 126", common("126")},
      {"exit 127", common("127")},
      {"exit 98", common("98")},
      {"kill -KILL $$", common("-1")},
  };
  for (const auto& c : cases) {
    // Each case prints a line before it exits, to show that output is logged before the exit
    // status is judged.
    fake_pkexec("echo 'VERIFY_FAIL: reported first'\n" + c.exit);
    RecordingSink sink;
    auto r = run_install_script(sink, root_ / "valtorine-install.sh");
    if (c.error) {
      ASSERT_FALSE(r) << c.exit;
      EXPECT_EQ(r.error(), *c.error) << c.exit;
    } else {
      EXPECT_TRUE(r) << c.exit;
    }
    // The script's own report reaches the page whatever the verdict.
    EXPECT_THAT(sink.events(), ElementsAre(IsEvent(log_event("  VERIFY_FAIL: reported first")))) << c.exit;
  }
}

// Pinning byte sizes and line counts means any edit to the hint texts has to be made here as well.
TEST(Hints, HaveTheirExactSizes) {
  EXPECT_EQ(COMMON_HINT.size(), 99u);
  EXPECT_EQ(VERIFY_HINT.size(), 318u);
  EXPECT_EQ(LAUNCHER_MISSING_HINT.size(), 211u);
  EXPECT_EQ(count_of(VERIFY_HINT, "\n"), 6u);
  EXPECT_EQ(count_of(LAUNCHER_MISSING_HINT, "\n"), 2u);
}

TEST_F(PrivilegedStep, WholeStepReportsInOrderAndKeepsRunDir) {
  fake_pkexec("printf '[SETUP] === 安装开始 ===\\nVERIFY_OK: done\\n'\nexit 0");
  fs::path gw = cached("c", "gateway.deb", "gw-bytes");
  fs::path next = cached("c", "next.deb", "next-bytes");
  // Only existence counts here, so a directory passes.
  fs::path launcher = root_ / "opt" / "launcher";
  fs::create_directories(launcher);
  RecordingSink sink;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = run_privileged_install(sink, as_verified({gw, next}), "deb", cancel, launcher);
  ASSERT_TRUE(r) << r.error();

  const fs::path run_dir = r->run_dir;
  // After success exactly one run folder exists and is kept, with the copies and the script still
  // in it.
  ASSERT_THAT(run_dirs(), ElementsAre(run_dir));
  // The copies that root installed, for the steps after this one.
  EXPECT_THAT(r->staged, ElementsAre(run_dir / "gateway.deb", run_dir / "next.deb"));
  fs::path script = run_dir / "valtorine-install.sh";
  std::string text = read_all(script);
  EXPECT_EQ(text, render_script_text({run_dir / "gateway.deb", run_dir / "next.deb"}, "deb"));
  EXPECT_EQ(read_all(run_dir / "gateway.deb"), "gw-bytes");
  EXPECT_EQ(read_all(run_dir / "next.deb"), "next-bytes");
  EXPECT_EQ(read_all(root_ / "args"), "bash\n" + script.string() + "\n");

  // This is the full order of events: status, progress 65, the copy lines, the password prompt
  // status, the box lines, the script line, the script's own output, the success mark and progress
  // 92. The script is written only after the box is shown.
  EXPECT_THAT(sink.events(),
              ElementsAreArray(events_matching({
                  status_event("准备安装…"),
                  progress_event("65"),
                  log_event("  [复制] " + gw.string() + " → " + (run_dir / "gateway.deb").string()),
                  log_event("  [复制] " + next.string() + " → " + (run_dir / "next.deb").string()),
                  status_event("请在弹出的密码框输入管理员密码..."),
                  log_event("┌─ 系统安装阶段 ─"),
                  log_event("│ 正在调用 pkexec 弹出管理员密码框（PolicyKit）"),
                  log_event("│ 输入密码后将以 root 权限执行安装"),
                  log_event("│ 脑后台会自动识别："),
                  log_event("│   - 麒麟 V11 KARE（ostree+kare_shadow）→ dpkg-deb -x 解压覆盖 /opt"),
                  log_event("│   - 普通 Debian/Ubuntu/统信/麒麟 V10 → dpkg -i 标准安装"),
                  log_event("└─────────────────"),
                  log_event("  [脚本] 已写 " + script.string() + " (" + std::to_string(text.size()) + " bytes)"),
                  log_event("  [SETUP] === 安装开始 ==="),
                  log_event("  VERIFY_OK: done"),
                  log_event("✓ 安装完成"),
                  progress_event("92"),
              })));
}

TEST_F(PrivilegedStep, BoxLinesHaveTheirExactSizes) {
  fake_pkexec("exit 0");
  RecordingSink sink;
  auto r = run_privileged_install(sink, as_verified({cached("c", "a.deb", "a")}), "deb", std::make_shared<std::atomic<bool>>(false),
                                  root_);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::size_t> sizes;
  for (const auto& p : sink.payloads("setup-log"))
    if (p.starts_with("\"┌") || p.starts_with("\"│") || p.starts_with("\"└")) sizes.push_back(p.size() - 2);
  EXPECT_THAT(sizes, ElementsAre(29u, 63u, 49u, 31u, 80u, 71u, 54u));
}

TEST_F(PrivilegedStep, CancelledBeforeTheStepDoesNothing) {
  fake_pkexec("exit 0");
  RecordingSink sink;
  // The cancel flag is already set when the step starts. The step must then stop before logging
  // anything, making a run folder or calling pkexec.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = run_privileged_install(sink, as_verified({cached("c", "a.deb", "a")}), "deb", cancel, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "用户已取消");
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(run_dirs().empty());
  EXPECT_FALSE(fs::exists(root_ / "args"));
}

TEST_F(PrivilegedStep, MissingLauncherAfterSuccessIsAnErrorAfterTheMark) {
  fake_pkexec("exit 0");
  RecordingSink sink;
  auto r = run_privileged_install(sink, as_verified({cached("c", "a.deb", "a")}), "deb", std::make_shared<std::atomic<bool>>(false),
                                  root_ / "opt" / "valtorine-gateway" / "launcher");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LAUNCHER_MISSING_HINT);
  auto events = sink.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_THAT(events[events.size() - 2], IsEvent(log_event("✓ 安装完成")));
  EXPECT_THAT(events.back(), IsEvent(progress_event("92")));
}

TEST_F(PrivilegedStep, FailedScriptStopsBeforeTheMark) {
  fake_pkexec("echo 'VERIFY_FAIL: x'\nexit 99");
  RecordingSink sink;
  auto r = run_privileged_install(sink, as_verified({cached("c", "a.deb", "a")}), "deb", std::make_shared<std::atomic<bool>>(false),
                                  root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "安装失败（exit=99）。" + std::string(VERIFY_HINT));
  // A failed script ends the events with its own output. Progress never gets past 65, so neither
  // the success mark nor 92 is logged.
  EXPECT_THAT(sink.events().back(), IsEvent(log_event("  VERIFY_FAIL: x")));
  EXPECT_THAT(sink.payloads("setup-progress"), ElementsAre("65"));
}

TEST_F(PrivilegedStep, MissingPkexecLeavesCopiesAndScript) {
  // bin() stays empty: no pkexec anywhere on PATH.
  RecordingSink sink;
  auto r = run_privileged_install(sink, as_verified({cached("c", "a.deb", "a")}), "deb", std::make_shared<std::atomic<bool>>(false),
                                  root_);
  ASSERT_FALSE(r);
  // No pkexec is found, so the error carries the ENOENT text. The copies and the script stay in
  // the one run folder, and the script line is the last event logged.
  EXPECT_EQ(r.error(), "pkexec 调用失败（请确认已安装 policykit-1 / polkit）: " + os_error_text(ENOENT));
  ASSERT_EQ(run_dirs().size(), 1u);
  EXPECT_TRUE(fs::exists(run_dirs()[0] / "a.deb"));
  EXPECT_TRUE(fs::exists(run_dirs()[0] / "valtorine-install.sh"));
  EXPECT_THAT(sink.events().back().payload, HasSubstr("[脚本]"));
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  // The child mode is detected before InitGoogleTest, so the test framework never sees the custom
  // flag. An argc of exactly 4 guards the argv indexing in run_temp_child.
  if (argc == 4 && std::string_view(argv[1]) == vt::TEMP_CHILD_FLAG) return vt::run_temp_child(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
