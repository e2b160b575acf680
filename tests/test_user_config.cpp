/*
 * Tests the step that builds a user's configuration folder: the text patcher for the gateway
 * config, the token generator, and write_user_config itself. The step is judged by the log lines
 * it sends to a recording sink, and by the files, contents and permission bits it leaves or
 * refuses to touch. Fixtures build a fake install root and a fake home under a temp dir, with HOME
 * pointed at it. Many cases hook into a run, either between the judging of a folder and its use or
 * when a given log line goes out, to swap files or folders under the step. Root-only cases hand
 * things to an unused uid, and the ReadOnlyConfigFolder cases rerun this same binary as another
 * uid through setpriv, with main switching to child mode on a flag.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string_view>

#include "event_outline.hpp"
#include "fifo_watchdog.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "result.hpp"
#include "temp_home.hpp"
#include "user_config.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::write_text;

// LOAD is the block the patcher puts as the first member of an existing skills object; SKILLS is
// the whole skills member it appends before the last closing brace when the text has no "skills"
// key. Both name the install root's skills folder.
const std::string LOAD = "\n    \"load\": {\n      \"extraDirs\": [\"/opt/valtorine-gateway/skills\"]\n    },";
const std::string SKILLS =
    ",\n  \"skills\": {\n    \"load\": {\n      \"extraDirs\": [\"/opt/valtorine-gateway/skills\"]\n    }\n  }\n";

// The rules the cases pin down: only the exact form `"port": 18789`, with one space, is rewritten,
// at any depth. With port 8080, `"port": 18789` becomes `"port": 8080`, while `"port":18789`,
// `"port":  18789` and `"port": "18789"` stay. LOAD goes after the first '{' that follows the
// first quoted "skills" token, even when that token is a string value. Without a final '}' nothing
// is appended, and a "skills" with no later '{' gets nothing.
TEST(PatchGatewayConfig, TextRules) {
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string in, out;
  } cases[] = {
      {"default port: ports untouched, skills appended before the last brace", 18789,
       "{\n  \"gateway\": {\n    \"port\": 18789\n  }\n}\n",
       "{\n  \"gateway\": {\n    \"port\": 18789\n  }\n" + SKILLS + "}\n"},
      {"8080 at every depth; no-space, wide and quoted forms kept", 8080,
       R"({"port": 18789, "a": {"port": 18789, "b": [{"port": 18789}]}, "c": {"port":18789, "d": {"port":  18789}}, "e": {"port": "18789"}, "skills": {"on": true}})",
       R"({"port": 8080, "a": {"port": 8080, "b": [{"port": 8080}]}, "c": {"port":18789, "d": {"port":  18789}}, "e": {"port": "18789"}, "skills": {)" +
           LOAD + R"("on": true}})"},
      {"port written without leading zeros", 7, R"({"skills": {"x": 1}, "port": 18789})",
       R"({"skills": {)" + LOAD + R"("x": 1}, "port": 7})"},
      {"skills object gets load as its first member", 18789,
       "{\n  \"gateway\": {\n    \"port\": 18789,\n    \"token\": \"\"\n  },\n  \"skills\": {\n    \"enabled\": true\n  }\n}",
       "{\n  \"gateway\": {\n    \"port\": 18789,\n    \"token\": \"\"\n  },\n  \"skills\": {\n    \"load\": {\n      "
       "\"extraDirs\": [\"/opt/valtorine-gateway/skills\"]\n    },\n    \"enabled\": true\n  }\n}"},
      {"first \"skills\" is a text value: block after the next brace", 18789,
       R"({"note": "skills", "x": {"y": 1}, "skills": {"z": 1}})",
       R"({"note": "skills", "x": {)" + LOAD + R"("y": 1}, "skills": {"z": 1}})"},
      {"no \"skills\" (similar words do not count), multi-byte text kept", 18789,
       R"({"skillset": 1, "my skills": 2, "名称": "网关"})",
       R"({"skillset": 1, "my skills": 2, "名称": "网关")" + SKILLS + "}"},
      {"no closing brace: only the port changes", 8080, R"("port": 18789, "a": 1)", R"("port": 8080, "a": 1)"},
      {"no closing brace at all", 18789, "{\"a\": 1", "{\"a\": 1"},
      {"\"skills\" with no brace after it", 18789, R"({"a": {"b": 1}, "skills": []})",
       R"({"a": {"b": 1}, "skills": []})"},
      {"empty text", 8080, "", ""},
  };
  // The case's description goes into the failure message, so a mismatch names the rule that broke.
  for (const auto& c : cases) EXPECT_EQ(patch_gateway_config(c.in, c.port), c.out) << c.what;
}

// Each of 100 tokens must be exactly TOKEN_LENGTH lowercase hex characters; `tokens` checks that
// no two calls repeat, and `seen` collects every character used.
TEST(GenerateToken, LowerHexOfFixedLengthAndFresh) {
  std::set<std::string> tokens;
  std::set<char> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = generate_token();
    ASSERT_EQ(t.size(), TOKEN_LENGTH);
    for (char ch : t) {
      ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << t;
      seen.insert(ch);
    }
    tokens.insert(t);
  }
  // A set of 100 means no token came back twice, so each call gives a fresh value.
  EXPECT_EQ(tokens.size(), 100u);
  // 4800 uniform draws leave no digit of the alphabet out.
  EXPECT_EQ(seen.size(), 16u);
}

// Stands for the package's config template: port 18789 and two empty token placeholders at
// different depths, with no skills member. A copy therefore shows the port rewrite, both
// placeholders filled and SKILLS appended.
const char* TEMPLATE =
    "{\n  \"gateway\": {\n    \"port\": 18789,\n    \"auth\": {\n      \"token\": \"\"\n    }\n  },\n"
    "  \"remote\": {\n    \"token\": \"\"\n  }\n}\n";

// Gives each test an empty temp tree holding a fake install root and a home, with HOME set to it.
// The umask is fixed at 022 so that expected modes such as 0644 for new files hold, and the
// caller's umask comes back in TearDown.
class WriteUserConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old mask is kept so TearDown can restore it for the rest of the test binary.
    old_mask_ = ::umask(022);
    fs::create_directories(home_);
  }
  void TearDown() override { ::umask(old_mask_); }

  // These helpers write package files at the paths the step reads below the install root.
  // Workspace templates take an explicit mode because copies are expected to carry the template's
  // bits.
  void put_template(const std::string& text) { write_text(root_ / "config-files/larkspin.json", text); }
  void put_workspace(const char* name, const std::string& text, fs::perms mode) {
    write_text(root_ / "docs/reference/templates" / name, text, mode);
  }
  void put_canvas(const std::string& text) { write_text(root_ / "dist/canvas-host/a2ui/valtorine.html", text); }
  // A package with one workspace template and the canvas page.
  void put_package() {
    // Only AGENTS.md is put, so runs on this package log one workspace line and no SOUL.md line.
    put_template(TEMPLATE);
    put_workspace("AGENTS.md", "a", fs::perms(0644));
    put_canvas("c");
  }

  // Each run starts from a cleared sink and passes the fixture's after_claim_ hook. It then checks
  // what every run must share: the first event is a status event, there is exactly one status
  // text, and no progress event. Only the log texts are returned, for exact comparison with the
  // expected lines.
  std::vector<std::string> run(std::uint16_t port) {
    sink_.clear();
    write_user_config(port, sink_, root_, after_claim_);
    auto ev = sink_.events();
    EXPECT_FALSE(ev.empty());
    if (!ev.empty()) {
      EXPECT_EQ(ev[0].name, EVENT_STATUS);
    }
    EXPECT_EQ(test::texts(sink_, EVENT_STATUS), std::vector<std::string>{"写入用户配置…"});
    EXPECT_TRUE(sink_.payloads(EVENT_PROGRESS).empty());
    return test::texts(sink_);
  }
  // The token must appear in no payload of any event, logs included.
  void expect_token_nowhere_in_events(const std::string& token) {
    for (const auto& e : sink_.events()) EXPECT_EQ(e.payload.find(token), std::string::npos) << e.payload;
  }
  // The success line for the config file names its full destination path inside the configuration
  // folder.
  std::string config_line() const { return "[配置] larkspin.json → " + (cfg_ / "larkspin.json").string(); }

  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path root_ = tmp_ / "opt/valtorine-gateway";
  fs::path cfg_ = home_ / ".larkspin";
  // Members initialise in declaration order, so tmp_ exists before home_, cfg_ and the HOME
  // override are derived from it. The override is undone when the fixture is destroyed.
  test::ScopedEnv home_env_{"HOME", home_.string()};
  test::HookSink sink_;
  std::function<void(const fs::path&)> after_claim_;  // between the judging of a folder and its use
  mode_t old_mask_ = 0;
};

// A folder of another user, open to all, where `p` is.
void make_folder_of(uid_t owner, const fs::path& p) {
  // The mode is set after creation because create_directory applies the umask. chown to another
  // uid needs root, and ASSERT here only leaves this helper, not the calling test.
  fs::create_directory(p);
  fs::permissions(p, fs::perms(0777));
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
}

// With the full package, the expected lines run config, setup, token, then the workspace templates
// in name order (AGENTS before SOUL), then the canvas page. There is no accounts line because no
// accounts.json exists.
TEST_F(WriteUserConfig, WritesEveryFileWithItsContentAndBits) {
  put_template(TEMPLATE);
  put_workspace("AGENTS.md", "# agents\n", fs::perms(0640));
  put_workspace("SOUL.md", "# soul\n", fs::perms(0644));
  put_canvas("<html>canvas</html>");

  auto lines = run(8080);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       config_line(),
                       "[配置] setup-config.json 已写入",
                       "[token] admin-token + .local-token 已生成",
                       "[配置] AGENTS.md → workspace",
                       "[配置] SOUL.md → workspace",
                       "[配置] valtorine.html → canvas",
                   }));

  const std::string token = read_text(cfg_ / "admin-token");
  ASSERT_EQ(token.size(), TOKEN_LENGTH);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_text(cfg_ / ".local-token"), token);
  const std::string filled = "\"token\": \"" + token + "\"";
  // Expected config: port 8080 in place of 18789, both placeholders filled with the same token as
  // admin-token, and SKILLS before the final brace.
  EXPECT_EQ(read_text(cfg_ / "larkspin.json"),
            "{\n  \"gateway\": {\n    \"port\": 8080,\n    \"auth\": {\n      " + filled + "\n    }\n  },\n"
            "  \"remote\": {\n    " + filled + "\n  }\n" + SKILLS + "}\n");
  EXPECT_EQ(read_text(cfg_ / "setup-config.json"), "{\n  \"gatewayPort\": 8080\n}");
  EXPECT_EQ(read_text(cfg_ / "workspace/AGENTS.md"), "# agents\n");
  EXPECT_EQ(read_text(cfg_ / "workspace/SOUL.md"), "# soul\n");
  EXPECT_EQ(read_text(cfg_ / "canvas/valtorine.html"), "<html>canvas</html>");

  // Under umask 022 the secret files must be 0600, setup-config.json 0644 (0666 with 022 cleared),
  // and each copy keeps its template's bits, so a 0640 AGENTS.md stays 0640.
  struct Bits {
    const char* name;
    unsigned mode;
  } bits[] = {{"larkspin.json", 0600},        {"admin-token", 0600},       {".local-token", 0600},
              {"setup-config.json", 0644},    {"workspace/AGENTS.md", 0640}, {"workspace/SOUL.md", 0644},
              {"canvas/valtorine.html", 0644}};
  for (const auto& b : bits) EXPECT_EQ(mode_of(cfg_ / b.name), b.mode) << b.name;
  // Nothing but the named files: no temporary file is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cfg_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"larkspin.json", "setup-config.json", "admin-token", ".local-token",
                                          "workspace", "canvas"}));
  // Checked last, after every file has been read, so that a leak anywhere in the run's events
  // fails the test.
  expect_token_nowhere_in_events(token);
}

// Earlier files with loose modes and old contents stand in the folder before the run, and the
// workspace copy was edited by the user.
TEST_F(WriteUserConfig, RerunReplacesFilesAndNeverExposesTheToken) {
  put_template(TEMPLATE);
  put_workspace("AGENTS.md", "# agents v2\n", fs::perms(0644));
  write_text(cfg_ / "larkspin.json", "{\"token\": \"old\"}", fs::perms(0644));
  write_text(cfg_ / "admin-token", "old", fs::perms(0644));
  write_text(cfg_ / ".local-token", "old", fs::perms(0666));
  write_text(cfg_ / "setup-config.json", "{\"gatewayPort\": 1}", fs::perms(0640));
  write_text(cfg_ / "workspace/AGENTS.md", "edited by the user", fs::perms(0600));

  // Another user who opened the files while they were readable must not see the new token.
  std::vector<int> early_fds;
  // Descriptors opened before the run stay bound to the old files. The pread checks below pass
  // only if the new contents land in a file other than the one each descriptor refers to, for
  // example a fresh file moved over the name.
  for (const char* name : {"larkspin.json", "admin-token", ".local-token"}) {
    int fd = ::open((cfg_ / name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    early_fds.push_back(fd);
  }

  run(18789);
  const std::string first = read_text(cfg_ / "admin-token");
  for (int fd : early_fds) {
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).find(first), std::string::npos);
    ::close(fd);
  }

  // The secret files come back 0600 whatever their earlier mode (0644, 0666).
  for (const char* name : {"larkspin.json", "admin-token", ".local-token"}) EXPECT_EQ(mode_of(cfg_ / name), 0600u) << name;
  EXPECT_EQ(read_text(cfg_ / ".local-token"), first);
  EXPECT_NE(read_text(cfg_ / "larkspin.json").find("\"token\": \"" + first + "\""), std::string::npos);
  EXPECT_EQ(read_text(cfg_ / "setup-config.json"), "{\n  \"gatewayPort\": 18789\n}");
  // The earlier setup-config.json keeps its own 0640, while the workspace copy takes the
  // template's 0644 over its earlier 0600 and loses the user's edit.
  EXPECT_EQ(mode_of(cfg_ / "setup-config.json"), 0640u);
  EXPECT_EQ(read_text(cfg_ / "workspace/AGENTS.md"), "# agents v2\n");
  EXPECT_EQ(mode_of(cfg_ / "workspace/AGENTS.md"), 0644u);

  // A second run must make a new token and put it in all three places.
  run(18789);
  const std::string second = read_text(cfg_ / "admin-token");
  EXPECT_NE(second, first);
  EXPECT_EQ(read_text(cfg_ / ".local-token"), second);
  EXPECT_NE(read_text(cfg_ / "larkspin.json").find(second), std::string::npos);
}

// Both passes share one fixture; the second runs right after the first removed the file, so
// "absent" really is absent. With no template in this test there is no config line, and the
// accounts line falls between the setup and token lines.
TEST_F(WriteUserConfig, AccountsFileRemovedOnlyWhenPresent) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "accounts.json present" : "accounts.json absent");
    if (present) write_text(cfg_ / "accounts.json", R"({"admin": "x"})");
    auto lines = run(18789);
    EXPECT_FALSE(fs::exists(cfg_ / "accounts.json"));
    std::vector<std::string> expected = {"[配置] setup-config.json 已写入"};
    if (present) expected.push_back("[账户] accounts.json 已删除，Gateway 将初始化 admin");
    expected.push_back("[token] admin-token + .local-token 已生成");
    EXPECT_EQ(lines, expected);
  }
}

// With no template, an earlier config is kept, its placeholders get the token and its mode is
// tightened to 0600. With no earlier config, none is made. No config line is logged in any case.
TEST_F(WriteUserConfig, MissingTemplateKeepsAnEarlierConfigAndFillsItsToken) {
  struct Case {
    const char* what;
    std::optional<std::string> earlier;
  } cases[] = {
      {"earlier config with placeholders", "{\n  \"token\": \"\",\n  \"port\": 18789,\n  \"b\": {\"token\": \"\"}\n}"},
      {"earlier config without placeholder", "{\"mine\": true}"},
      {"no earlier config", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no configuration folder, so one case's token or files cannot carry
    // into the next.
    fs::remove_all(cfg_);
    if (c.earlier) write_text(cfg_ / "larkspin.json", *c.earlier, fs::perms(0644));
    auto lines = run(8080);
    EXPECT_EQ(lines, (std::vector<std::string>{"[配置] setup-config.json 已写入",
                                               "[token] admin-token + .local-token 已生成"}));
    const std::string token = read_text(cfg_ / "admin-token");
    if (!c.earlier) {
      EXPECT_FALSE(fs::exists(cfg_ / "larkspin.json"));
    } else {
      std::string expected = *c.earlier;
      // 11 is the length of the `"token": ""` placeholder. The replacement text holds no
      // placeholder, so the loop stops once every one is filled.
      for (std::size_t p; (p = expected.find("\"token\": \"\"")) != std::string::npos;)
        expected.replace(p, 11, "\"token\": \"" + token + "\"");
      EXPECT_EQ(read_text(cfg_ / "larkspin.json"), expected);
      EXPECT_EQ(mode_of(cfg_ / "larkspin.json"), 0600u);
    }
    EXPECT_EQ(read_text(cfg_ / "setup-config.json"), "{\n  \"gatewayPort\": 8080\n}");
    EXPECT_EQ(read_text(cfg_ / ".local-token"), token);
    // The workspace and canvas folders are made even when there is nothing to copy into them.
    EXPECT_TRUE(fs::is_directory(cfg_ / "workspace"));
    EXPECT_TRUE(fs::is_directory(cfg_ / "canvas"));
  }
}

// A template that cannot be read as text, whether a folder or bytes that are not UTF-8, still
// produces the config line, and an empty config file with mode 0600.
TEST_F(WriteUserConfig, UnreadableTemplateGivesAnEmptyConfig) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a folder where the template belongs", [](const fs::path& p) { fs::create_directories(p); }},
      {"not valid UTF-8", [](const fs::path& p) { write_text(p, "{\"token\": \"\", \"x\": \"\xff\xfe\"}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The install root is cleared too, since the first case leaves a folder where the second needs
    // a file.
    fs::remove_all(root_);
    fs::remove_all(cfg_);
    c.make(root_ / "config-files/larkspin.json");
    auto lines = run(8080);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], config_line());
    EXPECT_EQ(read_text(cfg_ / "larkspin.json"), "");
    EXPECT_EQ(mode_of(cfg_ / "larkspin.json"), 0600u);
  }
}

// Only SOUL.md is in the package: no template means no config line, the missing AGENTS.md is not
// invented, and the canvas folder is made but left empty.
TEST_F(WriteUserConfig, OnlyPresentTemplatesAreCopied) {
  put_workspace("SOUL.md", "# soul\n", fs::perms(0644));
  auto lines = run(18789);
  EXPECT_EQ(lines, (std::vector<std::string>{"[配置] setup-config.json 已写入",
                                             "[token] admin-token + .local-token 已生成",
                                             "[配置] SOUL.md → workspace"}));
  EXPECT_FALSE(fs::exists(cfg_ / "workspace/AGENTS.md"));
  EXPECT_EQ(read_text(cfg_ / "workspace/SOUL.md"), "# soul\n");
  EXPECT_TRUE(fs::is_empty(cfg_ / "canvas"));
}

// A file that could not be written is named in a warning with the system's text, and
// no success line stands for it; every other file is still written.
// A template that cannot be read is the package's fault: the warning names it, and the
// copy it would have given is not made.
TEST_F(WriteUserConfig, UnreadableTemplateIsNamedNotItsCopy) {
  const std::string setup_line = "[配置] setup-config.json 已写入";
  const std::string token_line = "[token] admin-token + .local-token 已生成";
  const std::string soul_line = "[配置] SOUL.md → workspace";
  const fs::path agents = root_ / "docs/reference/templates/AGENTS.md";
  const fs::path page = root_ / "dist/canvas-host/a2ui/valtorine.html";
  // A read warning names the source path inside the package together with the system's text for
  // the error.
  auto read_warning = [](const fs::path& p, int err) { return "[警告] 无法读取 " + p.string() + ": " + os_error_text(err); };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    fs::path copy;  // the copy that must not appear
    std::vector<std::string> lines;
  } cases[] = {
      {"a folder in the workspace template's place",
       [&] { fs::create_directories(agents); },
       cfg_ / "workspace/AGENTS.md",
       {config_line(), setup_line, token_line, read_warning(agents, EISDIR), soul_line, "[配置] valtorine.html → canvas"}},
      {"a fifo in the canvas page's place",
       [&] { ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0); },
       cfg_ / "canvas/valtorine.html",
       {config_line(), setup_line, token_line, "[配置] AGENTS.md → workspace", soul_line, read_warning(page, EINVAL)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cfg_);
    fs::remove_all(root_);
    put_template(TEMPLATE);
    put_workspace("SOUL.md", "s", fs::perms(0644));
    fs::create_directories(agents.parent_path());
    fs::create_directories(page.parent_path());
    // The spoil comes first; the package files are then put only where the spoil left the name
    // free, and the fifo is seen through symlink_status without opening it.
    c.spoil();
    if (!fs::exists(agents)) put_workspace("AGENTS.md", "a", fs::perms(0644));
    if (!fs::exists(fs::symlink_status(page))) put_canvas("c");
    EXPECT_EQ(run(18789), c.lines);
    // symlink_status means that not even a dangling link may stand where the refused copy would
    // go.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.copy)));
  }
}

// A folder put where a file belongs makes its write fail with EISDIR, and a non-empty folder at
// accounts.json makes its removal fail with ENOTEMPTY. The warning takes the place of the success
// line in a fixed order: config, setup, accounts, token, agents, soul, canvas. If either token
// file fails, the token line is absent.
TEST_F(WriteUserConfig, FailedWritesAreWarnedNotReportedAsDone) {
  const std::string token_line = "[token] admin-token + .local-token 已生成";
  const std::string setup_line = "[配置] setup-config.json 已写入";
  const std::string accounts_line = "[账户] accounts.json 已删除，Gateway 将初始化 admin";
  const std::string agents_line = "[配置] AGENTS.md → workspace", soul_line = "[配置] SOUL.md → workspace";
  const std::string canvas_line = "[配置] valtorine.html → canvas";
  auto write_warning = [&](const std::string& rel, int err) {
    return "[警告] 无法写入 " + (cfg_ / rel).string() + ": " + os_error_text(err);
  };
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // folders put where files belong, below ~/.larkspin
    std::vector<std::string> lines;
  } cases[] = {
      {"larkspin.json",
       {"larkspin.json"},
       {write_warning("larkspin.json", EISDIR), setup_line, accounts_line, token_line, agents_line, soul_line,
        canvas_line}},
      {"setup-config.json",
       {"setup-config.json"},
       {config_line(), write_warning("setup-config.json", EISDIR), accounts_line, token_line, agents_line, soul_line,
        canvas_line}},
      {"accounts.json cannot be removed",
       {"accounts.json/kept"},
       {config_line(), setup_line,
        "[警告] 无法删除 " + (cfg_ / "accounts.json").string() + ": " + os_error_text(ENOTEMPTY), token_line,
        agents_line, soul_line, canvas_line}},
      {"admin-token",
       {"admin-token"},
       {config_line(), setup_line, accounts_line, write_warning("admin-token", EISDIR), agents_line, soul_line,
        canvas_line}},
      {".local-token",
       {".local-token"},
       {config_line(), setup_line, accounts_line, write_warning(".local-token", EISDIR), agents_line, soul_line,
        canvas_line}},
      {"both token files",
       {"admin-token", ".local-token"},
       {config_line(), setup_line, accounts_line, write_warning("admin-token", EISDIR),
        write_warning(".local-token", EISDIR), agents_line, soul_line, canvas_line}},
      {"one workspace template",
       {"workspace/AGENTS.md"},
       {config_line(), setup_line, accounts_line, token_line, write_warning("workspace/AGENTS.md", EISDIR), soul_line,
        canvas_line}},
      {"canvas page",
       {"canvas/valtorine.html"},
       {config_line(), setup_line, accounts_line, token_line, agents_line, soul_line,
        write_warning("canvas/valtorine.html", EISDIR)}},
  };
  put_template(TEMPLATE);
  put_workspace("AGENTS.md", "a", fs::perms(0644));
  put_workspace("SOUL.md", "s", fs::perms(0644));
  put_canvas("c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // True when rel starts one of the planted folders, so "accounts.json" matches
    // "accounts.json/kept" and "workspace/AGENTS.md" matches itself.
    auto is_blocked = [&](const std::string& rel) {
      return std::any_of(c.folders.begin(), c.folders.end(), [&](const std::string& f) { return f.starts_with(rel); });
    };
    fs::remove_all(cfg_);
    for (const auto& f : c.folders) fs::create_directories(cfg_ / f);
    // An accounts file is planted in every case that does not block it, so the accounts line is
    // expected in all of them.
    if (!is_blocked("accounts.json")) write_text(cfg_ / "accounts.json", "{}");
    EXPECT_EQ(run(18789), c.lines);

    // What could be written was written, what could not stays a folder, and no temporary file is left.
    for (const auto& f : c.folders) EXPECT_TRUE(fs::is_directory(cfg_ / f)) << f;
    // The token is read from whichever token file was written. If both are blocked it stays empty,
    // and the check that the config holds it is skipped.
    std::string token;
    for (const char* name : {"admin-token", ".local-token"})
      if (!is_blocked(name)) token = read_text(cfg_ / name);
    if (!token.empty()) {
      EXPECT_EQ(token.size(), TOKEN_LENGTH);
    }
    if (!is_blocked("larkspin.json") && !token.empty()) {
      EXPECT_NE(read_text(cfg_ / "larkspin.json").find("\"token\": \"" + token + "\""), std::string::npos);
    }
    if (!is_blocked("setup-config.json")) {
      EXPECT_EQ(read_text(cfg_ / "setup-config.json"), "{\n  \"gatewayPort\": 18789\n}");
    }
    if (!is_blocked("workspace/AGENTS.md")) {
      EXPECT_EQ(read_text(cfg_ / "workspace/AGENTS.md"), "a");
    }
    if (!is_blocked("canvas/valtorine.html")) {
      EXPECT_EQ(read_text(cfg_ / "canvas/valtorine.html"), "c");
    }
    // Any name starting with a dot other than .local-token fails, which catches a hidden file left
    // over from an interrupted write.
    for (const auto& e : fs::directory_iterator(cfg_)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(!name.starts_with(".") || name == ".local-token") << name;
    }
  }
}

// A folder that cannot be claimed gets nothing, whatever comes to stand there later,
// and one warning says why instead of a line for each file.
TEST_F(WriteUserConfig, FolderThatCannotBeClaimedGetsNothing) {
  // In each case the configuration folder can't be taken: a file stands at its name, a file stands
  // at the home, or a link's free target is taken after the claim. The run must log a single
  // warning naming the folder and leave the kept file or folder as it was.
  put_package();
  const fs::path pub = tmp_ / "pub";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<void()> after_claim;
    fs::path warned;  // the folder the warning names
    int error;
    fs::path kept;  // a file that keeps its text, or a folder that stays empty
  } cases[] = {
      {"a file where the folder belongs", [&] { write_text(cfg_, "not a folder"); }, {}, cfg_, EEXIST, cfg_},
      {"a file on the way to it",
       [&] {
         fs::remove(home_);
         write_text(home_, "not a folder");
       },
       {}, cfg_, ENOTDIR, home_},
      // A sticky shared folder lets anyone take a free name: the link's target can
      // appear between the look and the writes.
      {"the user's link to a free name in a shared folder, taken by another user after the claim",
       [&] {
         fs::create_directory(pub);
         fs::permissions(pub, fs::perms(01777));
         fs::create_directory_symlink(pub / "larkspin", cfg_);
       },
       [&] { make_folder_of(::geteuid() == 0 ? test::unused_uid() : ::geteuid(), pub / "larkspin"); }, cfg_, EEXIST,
       pub / "larkspin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::remove_all(pub);
    fs::create_directories(home_);
    c.prepare();
    // The hook runs for each claimed folder, but only the configuration folder triggers the case.
    // It captures the loop's case by reference, so it is cleared right after the run to keep later
    // runs from calling it.
    after_claim_ = [&](const fs::path& folder) {
      if (folder == cfg_ && c.after_claim) c.after_claim();
    };
    EXPECT_EQ(run(18789), std::vector<std::string>{"[警告] 无法写入 " + c.warned.string() + ": " + os_error_text(c.error)});
    after_claim_ = nullptr;
    // kept is either a folder that must still be empty or a file that must keep its text.
    if (fs::is_directory(c.kept)) {
      EXPECT_TRUE(fs::is_empty(c.kept));
    } else {
      EXPECT_EQ(read_text(c.kept), "not a folder");
    }
  }
}

// A umask of 002 must not open the folder of the tokens to the user's group: a new one
// is the user's alone whatever the umask, and one of the user's own (or the folder
// that the user's own link leads to) loses the write bits of group and others, and
// nothing else.
TEST_F(WriteUserConfig, ConfigFolderIsWritableByTheUserAlone) {
  // Under umask 002 a new folder must still be 0700. An existing one loses only the group and
  // other write bits: one made under 002 is 0775 and becomes 0755, a 0777 one becomes 0755, and a
  // 0750 one stays 0750.
  put_template(TEMPLATE);
  const fs::path aim = tmp_ / "dotfiles/larkspin";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path folder;  // where the files land
    unsigned mode;
    mode_t umask = 002;
  } cases[] = {
      {"missing", [] {}, cfg_, 0700},
      {"missing, under umask 0277", [] {}, cfg_, 0700, 0277},
      {"the user's own, made under umask 002", [&] { fs::create_directory(cfg_); }, cfg_, 0755},
      {"the user's own, writable by everyone", [&] { fs::create_directory(cfg_); fs::permissions(cfg_, fs::perms(0777)); },
       cfg_, 0755},
      {"the user's own, closed to others", [&] { fs::create_directory(cfg_); fs::permissions(cfg_, fs::perms(0750)); },
       cfg_, 0750},
      {"the user's own link to a folder of the user's",
       [&] {
         fs::create_directories(aim);
         fs::create_directory_symlink(aim, cfg_);
       },
       aim, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cfg_);
    fs::remove_all(tmp_ / "dotfiles");
    ::umask(c.umask);
    c.prepare();
    auto lines = run(18789);
    ::umask(022);
    EXPECT_EQ(lines, (std::vector<std::string>{config_line(), "[配置] setup-config.json 已写入",
                                               "[token] admin-token + .local-token 已生成"}));
    EXPECT_EQ(mode_of(c.folder), c.mode);
    // The workspace and the canvas hold no secret: made as any new folder.
    for (const char* sub : {"workspace", "canvas"}) EXPECT_EQ(mode_of(c.folder / sub), 0777 & ~c.umask) << sub;
    EXPECT_EQ(read_text(c.folder / "admin-token").size(), TOKEN_LENGTH);
    // cfg_ must still be a link exactly when the files landed in its target.
    EXPECT_EQ(fs::is_symlink(cfg_), c.folder != cfg_);
  }
}

// Another user who controls ~/.larkspin, or the way to it, could replace the tokens
// at will: nothing is written there, and one warning says why.
TEST_F(WriteUserConfig, ConfigFolderThatAnotherUserControlsGetsNothing) {
  // Each case puts another user in control of the folder, of the link at its name, of the link's
  // target, or of a folder above it. The expected warning names cfg_, with a reason that carries
  // the other uid, and for ancestors also the ancestor's path.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
  const uid_t other = test::unused_uid();
  const std::string uid = "（uid " + std::to_string(other) + "）";
  put_package();
  // lchown changes the owner of a link itself, not of what it points to, which the link-owner case
  // needs.
  auto theirs = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other, other), 0) << p; };
  auto folder_of_theirs = [&](const fs::path& p) {
    fs::create_directory(p);
    fs::permissions(p, fs::perms(0777));
    theirs(p);
  };
  const fs::path aim = tmp_ / "aim", their_folder = tmp_ / "theirs";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string why;
    fs::path untouched;  // the folder that must stay empty
  } cases[] = {
      {"another user's folder", [&] { folder_of_theirs(cfg_); }, "属于其他用户" + uid, cfg_},
      {"another user's link to a folder of the user's",
       [&] {
         fs::create_directory(aim);
         fs::create_directory_symlink(aim, cfg_);
         theirs(cfg_);
       },
       "是其他用户" + uid + "的符号链接", aim},
      {"the user's link to another user's folder",
       [&] {
         folder_of_theirs(their_folder);
         fs::create_directory_symlink(their_folder, cfg_);
       },
       "指向其他用户" + uid + "的目录", their_folder},
      {"the user's link to a folder of the user's inside another user's folder",
       [&] {
         folder_of_theirs(their_folder);
         fs::create_directory(their_folder / "aim");
         fs::create_directory_symlink(their_folder / "aim", cfg_);
       },
       their_folder.string() + " 属于其他用户" + uid, their_folder / "aim"},
      {"the user's folder in a home that another user owns",
       [&] {
         fs::create_directory(cfg_);
         theirs(home_);
       },
       home_.string() + " 属于其他用户" + uid, cfg_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {cfg_, aim, their_folder}) fs::remove_all(p);
    // The home goes back to the test user each time, because the last case hands it to the other
    // uid.
    ASSERT_EQ(::chown(home_.c_str(), ::geteuid(), ::getegid()), 0);
    c.prepare();
    EXPECT_EQ(run(18789), std::vector<std::string>{"[警告] 无法写入 " + cfg_.string() + ": " + c.why});
    EXPECT_TRUE(fs::is_empty(c.untouched));
  }
}

// Once judged, a folder is written through what was judged: a name that changes hands
// between the claim and the writes (a folder renamed away in a share its group may
// rename in, say) takes nothing of it, and loses nothing of its own: the old accounts
// file goes from the judged folder, never from the one that took its name.
TEST_F(WriteUserConfig, ClaimedFolderIsWrittenWhereverItsNameGoes) {
  // After the claim, the hook renames the judged folder away and puts another user's folder at the
  // old name, with or without their own accounts.json. Every line must still report success, the
  // writes and the accounts removal must follow the judged folder to its new place, and the other
  // user's folder must hold only what they put there.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
  const uid_t other = test::unused_uid();
  put_package();
  const fs::path share = tmp_ / "share";
  const std::string mine = R"({"admin": "mine"})", theirs = R"({"admin": "theirs"})";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path swapped;  // the folder whose name goes to another user's folder right after its claim
    fs::path moved;    // where the judged folder is moved to
    std::string landed;  // what must stand in the judged folder afterwards
    fs::path config;     // where the judged configuration folder is afterwards
  } cases[] = {
      {"the user's link into a share, its target swapped",
       [&] {
         fs::create_directory(share);
         // 02775 makes the share group-writable with the set-group-ID bit, the kind of share whose
         // members may rename entries.
         fs::permissions(share, fs::perms(02775));
         fs::create_directory(share / "mine");
         fs::create_directory_symlink(share / "mine", cfg_);
       },
       share / "mine", share / "moved", "admin-token", share / "moved"},
      {"the folder itself swapped", [] {}, cfg_, home_ / "moved", "admin-token", home_ / "moved"},
      {"the workspace swapped", [] {}, cfg_ / "workspace", cfg_ / "moved", "AGENTS.md", cfg_},
  };
  // Whether the other user's folder holds an accounts file of its own or not, the look-up
  // and the removal are both the judged folder's.
  for (const auto& c : cases)
    for (bool planted : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (planted ? ", another accounts file in theirs" : ", none in theirs"));
      for (const fs::path& p : {cfg_, share, home_ / "moved"}) fs::remove_all(p);
      c.prepare();
      write_text(cfg_ / "accounts.json", mine);
      after_claim_ = [&](const fs::path& folder) {
        // In the link case the hook waits for the claim of cfg_ but swaps the link's target; in
        // the other cases it swaps the very folder being claimed.
        if (folder != (c.swapped == share / "mine" ? cfg_ : c.swapped)) return;
        fs::rename(c.swapped, c.moved);
        make_folder_of(other, c.swapped);
        if (!planted) return;
        write_text(c.swapped / "accounts.json", theirs);
        ASSERT_EQ(::chown((c.swapped / "accounts.json").c_str(), other, other), 0);
      };
      EXPECT_EQ(run(18789), (std::vector<std::string>{config_line(), "[配置] setup-config.json 已写入",
                                                      "[账户] accounts.json 已删除，Gateway 将初始化 admin",
                                                      "[token] admin-token + .local-token 已生成",
                                                      "[配置] AGENTS.md → workspace", "[配置] valtorine.html → canvas"}));
      after_claim_ = nullptr;
      // The other user's folder holds what they left there, and nothing else.
      std::vector<std::string> left, expected;
      // Entries that are not regular files show as "?", so a stray folder or link the step left
      // would also break the comparison.
      for (const auto& e : fs::directory_iterator(c.swapped))
        left.push_back(e.path().filename().string() + ": " + (e.is_regular_file() ? read_text(e.path()) : "?"));
      if (planted) expected.push_back("accounts.json: " + theirs);
      EXPECT_EQ(left, expected);
      EXPECT_TRUE(fs::is_regular_file(c.moved / c.landed));
      // config is where the judged configuration folder ends up, so the user's accounts.json must
      // be gone from there, not from the other user's folder.
      EXPECT_FALSE(fs::exists(c.config / "accounts.json"));
    }
}

// A configuration folder that was open to the group (an earlier run under umask 002)
// may hold a workspace or canvas that another user put there: nothing is copied into
// it, and one warning names it.
TEST_F(WriteUserConfig, SubFoldersThatAnotherUserControlsGetNothing) {
  // The configuration folder is the user's but group-writable (0775), and a subfolder or link in
  // it is planted before the run. Only the affected subfolder's line turns into a warning naming
  // it, and the planted folder stays empty, or the planted file keeps its text.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
  const uid_t other = test::unused_uid();
  const std::string uid = "（uid " + std::to_string(other) + "）";
  put_package();
  const fs::path theirs = tmp_ / "theirs";
  const std::string agents_line = "[配置] AGENTS.md → workspace", canvas_line = "[配置] valtorine.html → canvas";
  auto warning = [&](const char* sub, const std::string& why) {
    return "[警告] 无法写入 " + (cfg_ / sub).string() + ": " + why;
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> lines;  // after the token's line
    fs::path untouched;              // stays empty, or keeps its text
  } cases[] = {
      {"another user's workspace", [&] { make_folder_of(other, cfg_ / "workspace"); },
       {warning("workspace", "属于其他用户" + uid), canvas_line}, cfg_ / "workspace"},
      {"another user's canvas link to their folder",
       [&] {
         make_folder_of(other, theirs);
         fs::create_directory_symlink(theirs, cfg_ / "canvas");
         // lchown hands the link itself to the other user while its target is theirs too, so the
         // reason text must name the link's owner.
         ASSERT_EQ(::lchown((cfg_ / "canvas").c_str(), other, other), 0);
       },
       {agents_line, warning("canvas", "是其他用户" + uid + "的符号链接")}, theirs},
      {"the user's canvas link to another user's folder",
       [&] {
         make_folder_of(other, theirs);
         fs::create_directory_symlink(theirs, cfg_ / "canvas");
       },
       {agents_line, warning("canvas", "指向其他用户" + uid + "的目录")}, theirs},
      {"a file of the user's in the workspace's place", [&] { write_text(cfg_ / "workspace", "mine"); },
       {warning("workspace", os_error_text(EEXIST)), canvas_line}, cfg_ / "workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cfg_);
    fs::remove_all(theirs);
    fs::create_directory(cfg_);
    fs::permissions(cfg_, fs::perms(0775));
    c.plant();
    std::vector<std::string> expected = {config_line(), "[配置] setup-config.json 已写入",
                                         "[token] admin-token + .local-token 已生成"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(run(18789), expected);
    if (fs::is_directory(c.untouched)) {
      EXPECT_TRUE(fs::is_empty(c.untouched));
    } else {
      EXPECT_EQ(read_text(c.untouched), "mine");
    }
  }
}

// What stands at larkspin.json when the token goes in: whatever took the place of this
// run's rebuild (another user's file swapped in through a folder they could once
// write, say) is left as it is and gets no token, and a warning names it.
TEST_F(WriteUserConfig, TokenGoesOnlyIntoTheUsersOwnSingleFile) {
  // Just before the token goes in, something other than the run's own config file is put at its
  // name. The run must warn that it cannot read it, with a reason for each kind, leave it and the
  // outside victim file as they were, and still write admin-token.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const uid_t other = test::unused_uid();
  const fs::path config = cfg_ / "larkspin.json", swap = cfg_ / "swap", victim = tmp_ / "victim.json";
  const std::string theirs = "{\"token\": \"\", \"skills\": {\"load\": {\"extraDirs\": [\"/theirs\"]}}}";
  // Writing beside the config file and renaming over it swaps in a new file at the name in one
  // step, with the chosen owner already set.
  auto put_over_config = [&](const std::string& text, uid_t owner) {
    write_text(swap, text, fs::perms(0600));
    ASSERT_EQ(::chown(swap.c_str(), owner, owner), 0);
    fs::rename(swap, config);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
    fs::path left;  // what must keep its text
    std::string text;
    bool with_template = true;
  } cases[] = {
      {"another user's file", [&] { put_over_config(theirs, other); }, "属于其他用户（uid " + std::to_string(other) + "）",
       config, theirs},
      {"the user's link to a file of the user's",
       [&] {
         fs::remove(config);
         fs::create_symlink(victim, config);
       },
       os_error_text(ELOOP), victim, theirs},
      {"a second name of a file of the user's",
       [&] {
         fs::remove(config);
         fs::create_hard_link(victim, config);
       },
       "有 2 个硬链接", victim, theirs},
      {"a fifo",
       [&] {
         fs::remove(config);
         ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
       },
       os_error_text(EINVAL), {}, {}},
      {"the user's own file, not valid UTF-8", [&] { put_over_config("{\"token\": \"\"} \xff", ::geteuid()); },
       os_error_text(EILSEQ), config, "{\"token\": \"\"} \xff"},
      // Whoever may write a file of the user's may have written anything into it.
      {"the user's own file, writable by the group",
       [&] {
         put_over_config(theirs, ::geteuid());
         fs::permissions(config, fs::perms(0660));
       },
       "可被其他用户写入（权限 0660）", config, theirs},
      {"the user's own file, writable by the group, and no template",
       [&] {
         put_over_config(theirs, ::geteuid());
         fs::permissions(config, fs::perms(0664));
       },
       "可被其他用户写入（权限 0664）", config, theirs, false},
      {"the user's own file, writable by others, and no template",
       [&] {
         put_over_config(theirs, ::geteuid());
         fs::permissions(config, fs::perms(0606));
       },
       "可被其他用户写入（权限 0606）", config, theirs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cfg_);
    fs::remove_all(root_);
    if (c.with_template) put_template(TEMPLATE);
    write_text(victim, theirs, fs::perms(0600));
    bool planted = false;
    // Planted right before the token goes in, after the rebuild when there is one.
    sink_.hook = [&](std::string_view name, const std::string& payload) {
      if (name != EVENT_LOG || boost::json::parse(payload).as_string() != "[配置] setup-config.json 已写入") return;
      c.plant();
      planted = true;
    };
    auto lines = test::unless_held_by(config, [&] { return run(18789); });
    sink_.hook = nullptr;
    EXPECT_TRUE(planted);
    std::vector<std::string> expected = {"[配置] setup-config.json 已写入",
                                         "[警告] 无法读取 " + config.string() + ": " + c.why,
                                         "[token] admin-token + .local-token 已生成"};
    if (c.with_template) expected.insert(expected.begin(), config_line());
    EXPECT_EQ(lines, expected);
    if (!c.left.empty()) {
      EXPECT_EQ(read_text(c.left), c.text);
    }
    // The victim must keep its text in every case, including the link and hard-link cases that
    // reach it through the config's name.
    EXPECT_EQ(read_text(victim), theirs);
    EXPECT_EQ(read_text(cfg_ / "admin-token").size(), TOKEN_LENGTH);
  }
}

// Marks a run of this binary as the child that performs the step as another user; main checks it
// before gtest sees the arguments.
constexpr std::string_view CHILD_FLAG = "--user-config-child";

// argv: flag, install root. Prints the payload of each "setup-log" event, one a line.
int run_child(char** argv) {
  test::RecordingSink sink;
  write_user_config(18789, sink, argv[2]);
  for (const auto& p : sink.payloads(EVENT_LOG)) std::printf("%s\n", p.c_str());
  return 0;
}

// Maps each path below dir to its text, or to "<dir>" for folders, as a before-and-after snapshot;
// modes are not part of it.
std::map<std::string, std::string> contents_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : read_text(e.path());
  return out;
}

// A configuration folder of another owner, who made parts of it read-only. Root may
// write anywhere, so the step runs in a child of this program as that owner, through
// setpriv.
class ReadOnlyConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first uid from 54321 upward with no passwd entry is taken. The temp root is opened to
    // 0755 so the unprivileged child can reach its home and executable, and /proc/self/exe is
    // copied so the child runs this very test binary.
    if (::geteuid() != 0) GTEST_SKIP() << "running the step as another user needs root";
    while (::getpwuid(uid_)) ++uid_;
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::copy_file("/proc/self/exe", child_);
    fs::permissions(child_, fs::perms(0755));
  }

  // Hands everything below the home to the owner, then runs the step as the owner.
  std::vector<std::string> run_as_owner() { return run_as_owner(home_); }
  std::vector<std::string> run_as_owner(const fs::path& home) {
    // lchown hands over links themselves and everything below the home, so the whole tree is the
    // owner's when the child runs.
    for (const auto& e : fs::recursive_directory_iterator(home))
      EXPECT_EQ(::lchown(e.path().c_str(), uid_, uid_), 0) << e.path();
    EXPECT_EQ(::chown(home.c_str(), uid_, uid_), 0);
    const std::string id = std::to_string(uid_);
    // setpriv sets the real and effective uid and gid to the owner and clears supplementary
    // groups, so root's rights are gone in the child; env sets HOME for it.
    auto out = run_captured({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env",
                             "HOME=" + home.string(), child_.string(), std::string(CHILD_FLAG), root_.string()});
    std::vector<std::string> lines;
    EXPECT_TRUE(out) << out.error();
    // If the child could not be run, the failed expectation above reports it and no lines are
    // returned.
    if (!out) return lines;
    EXPECT_TRUE(out->success()) << out->err;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) lines.emplace_back(boost::json::parse(line).as_string());
    return lines;
  }

  uid_t uid_ = 54321;
  test::TempDir tmp_;
  fs::path child_ = tmp_ / "child", root_ = tmp_ / "opt", home_ = tmp_ / "home", cfg_ = home_ / ".larkspin";
};

// The whole folder read-only (0555): every file is warned, nothing is reported done.
TEST_F(ReadOnlyConfigFolder, EveryFileIsWarnedAndNothingIsReportedDone) {
  // With the folder and its subfolders at 0555, each file's write and the accounts removal must
  // warn with EACCES, in the usual order, with no success line. The snapshot must be unchanged
  // afterwards.
  write_text(root_ / "config-files/larkspin.json", TEMPLATE);
  write_text(root_ / "docs/reference/templates/AGENTS.md", "a");
  write_text(root_ / "dist/canvas-host/a2ui/valtorine.html", "c");
  // An earlier run's files, which the placeholder pass reads back.
  write_text(cfg_ / "larkspin.json", "{\"token\": \"\"}", fs::perms(0600));
  write_text(cfg_ / "admin-token", "old", fs::perms(0600));
  write_text(cfg_ / "accounts.json", "{}", fs::perms(0600));
  fs::create_directories(cfg_ / "workspace");
  fs::create_directories(cfg_ / "canvas");
  // The configuration folder is closed last, since closing it first would block the changes to its
  // subfolders.
  for (const auto& d : {cfg_ / "workspace", cfg_ / "canvas", cfg_}) fs::permissions(d, fs::perms(0555));
  const auto before = contents_below(cfg_);

  const auto lines = run_as_owner();
  const std::string denied = os_error_text(EACCES);
  auto warning = [&](const std::string& rel) { return "[警告] 无法写入 " + (cfg_ / rel).string() + ": " + denied; };
  EXPECT_EQ(lines, (std::vector<std::string>{
                       warning("larkspin.json"),
                       warning("setup-config.json"),
                       "[警告] 无法删除 " + (cfg_ / "accounts.json").string() + ": " + denied,
                       warning("admin-token"),
                       warning(".local-token"),
                       warning("workspace/AGENTS.md"),
                       warning("canvas/valtorine.html"),
                   }));
  EXPECT_EQ(contents_below(cfg_), before);
  for (const auto& d : {cfg_ / "workspace", cfg_ / "canvas", cfg_}) fs::permissions(d, fs::perms(0755));
}

// A configuration folder that its owner cannot make or reach gets one warning, not a
// line for each file it would have held.
TEST_F(ReadOnlyConfigFolder, FolderThatCannotBeMadeOrReachedGetsOneWarning) {
  // The owner can neither make nor reach the folder: either the home is read-only, or a root-owned
  // 0700 folder lies above it. One EACCES warning names the folder and the home stays empty.
  write_text(root_ / "config-files/larkspin.json", TEMPLATE);
  write_text(root_ / "docs/reference/templates/AGENTS.md", "a");
  const fs::path closed = tmp_ / "closed";
  struct Case {
    const char* what;
    fs::path home;
    std::function<void()> prepare;
  } cases[] = {
      {"a home its owner may not write", home_, [&] { fs::permissions(home_, fs::perms(0555)); }},
      // The folder above the home is root's, closed to everyone else.
      {"a home its owner may not reach", closed / "home", [&] { fs::permissions(closed, fs::perms(0700)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.home);
    c.prepare();
    // run_as_owner hands over only the home and what is below it, so the closed folder above stays
    // root's.
    EXPECT_EQ(run_as_owner(c.home), std::vector<std::string>{"[警告] 无法写入 " + (c.home / ".larkspin").string() +
                                                               ": " + os_error_text(EACCES)});
    EXPECT_TRUE(fs::is_empty(c.home));
  }
  // Only the first case changed home_'s mode, so it alone is reopened.
  fs::permissions(home_, fs::perms(0755));
}

// The owner made the workspace and canvas folders read-only (0555) but left their files
// writable: the copies replace those files' content in place, as the owner could.
TEST_F(ReadOnlyConfigFolder, WritableFilesInAReadOnlyWorkspaceAreStillReplaced) {
  // The folders are 0555 but the earlier files in them are 0600 and writable. Both copies succeed
  // by writing into the existing files, and their modes become the templates' 0604 and 0644. There
  // is no template, so no config line is expected.
  write_text(root_ / "docs/reference/templates/AGENTS.md", "new agents", fs::perms(0604));
  write_text(root_ / "dist/canvas-host/a2ui/valtorine.html", "new canvas", fs::perms(0644));
  write_text(cfg_ / "workspace/AGENTS.md", "old agents", fs::perms(0600));
  write_text(cfg_ / "canvas/valtorine.html", "old canvas", fs::perms(0600));
  for (const auto& d : {cfg_ / "workspace", cfg_ / "canvas"}) fs::permissions(d, fs::perms(0555));

  EXPECT_EQ(run_as_owner(), (std::vector<std::string>{
                                "[配置] setup-config.json 已写入",
                                "[token] admin-token + .local-token 已生成",
                                "[配置] AGENTS.md → workspace",
                                "[配置] valtorine.html → canvas",
                            }));
  EXPECT_EQ(read_text(cfg_ / "workspace/AGENTS.md"), "new agents");
  EXPECT_EQ(mode_of(cfg_ / "workspace/AGENTS.md"), 0604u);
  EXPECT_EQ(read_text(cfg_ / "canvas/valtorine.html"), "new canvas");
  EXPECT_EQ(mode_of(cfg_ / "canvas/valtorine.html"), 0644u);
  for (const auto& d : {cfg_ / "workspace", cfg_ / "canvas"}) fs::permissions(d, fs::perms(0755));
}

}  // namespace
}  // namespace vt

// With exactly the flag and an install root, the binary acts as the child and never starts gtest;
// any other argument list runs the tests.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == vt::CHILD_FLAG) return vt::run_child(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
