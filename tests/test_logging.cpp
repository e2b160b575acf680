/*
 * Tests for the vt::log module: timestamp and line formatting, parsing of the VALTORINE_LOG filter
 * value, the NO_COLOR rule, and the process-wide sink that also receives GLib records. Pure
 * functions are checked directly against case tables. Sink tests fork a child per case, because
 * init installs the sink once per process. The child redirects standard error into a temporary
 * file, and the parent reads that file back and matches its lines in order against regular
 * expressions.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging.hpp"

namespace {
using vt::log::Filter;
using vt::log::Level;

// Nanoseconds are cut to six digits, never rounded: 999999999 ns gives .999999, and 1000 ns gives
// .000001.
TEST(LogFormat, TimestampIsRfc3339UtcWithMicroseconds) {
  struct Case {
    std::timespec time;
    const char* expected;
  };
  const Case cases[] = {
      {{1740816930, 504018000}, "2025-03-01T08:15:30.504018Z"},
      {{0, 0}, "1970-01-01T00:00:00.000000Z"},
      {{1709251199, 999999999}, "2024-02-29T23:59:59.999999Z"},  // truncated, not rounded
      {{946684799, 1000}, "1999-12-31T23:59:59.000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::log::format_timestamp(c.time), c.expected);
}

// The level is right-aligned in five columns, so INFO and WARN get a leading space. A missing time
// prints "<unknown time>" in place of the stamp.
TEST(LogFormat, PlainLineHasRightAlignedLevelAndTarget) {
  const std::timespec t{1740816930, 504018000};
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Error, "2025-03-01T08:15:30.504018Z ERROR valtorine_setup: hello\n"},
      {Level::Warn, "2025-03-01T08:15:30.504018Z  WARN valtorine_setup: hello\n"},
      {Level::Info, "2025-03-01T08:15:30.504018Z  INFO valtorine_setup: hello\n"},
      {Level::Debug, "2025-03-01T08:15:30.504018Z DEBUG valtorine_setup: hello\n"},
      {Level::Trace, "2025-03-01T08:15:30.504018Z TRACE valtorine_setup: hello\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vt::log::format_line(t, c.level, "valtorine_setup", "hello", false), c.expected);
  EXPECT_EQ(vt::log::format_line(std::nullopt, Level::Info, "Gtk", "x", false), "<unknown time>  INFO Gtk: x\n");
}

TEST(LogFormat, ColouredLineStylesEachPart) {
  const std::timespec t{1740816930, 504018000};
  EXPECT_EQ(vt::log::format_line(t, Level::Info, "valtorine_setup", "Valtorine Setup v0.1.0", true),
            "\x1b[2m2025-03-01T08:15:30.504018Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvaltorine_setup:\x1b[0m "
            "Valtorine Setup v0.1.0\n");
  // Each level has its own colour.
  std::vector<std::string> lines;
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string line = vt::log::format_line(t, l, "t", "m", true);
    // The first "\x1b[0m " ends the dimmed timestamp. Adding 5 skips that four-byte reset and its
    // space, and the next five bytes are the level's colour code, such as "\x1b[32m". Comparing
    // those codes pairwise shows that every level has its own colour.
    auto stamp_end = line.find("\x1b[0m ") + 5;
    lines.push_back(line.substr(stamp_end, 5));
  }
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (std::size_t j = i + 1; j < lines.size(); ++j) EXPECT_NE(lines[i], lines[j]);
}

// A partial parse would differ from the "info" fallback in these cases: each
// malformed value also holds a valid directive that would block INFO.
TEST(LogFilter, VariableValueRules) {
  struct Probe {
    Level level;
    const char* target;
    bool expected;
  };
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::vector<Probe> probes;
  };
  // An unset variable falls back to "info", but an empty value yields no directives, so even ERROR
  // is blocked. A bare level sets the default, and a later bare level replaces an earlier one. A
  // target=level directive overrides the default for that exact target, so "GLib" and "GLib-GIO"
  // are filtered independently. A bare target enables everything for it.
  const std::vector<Case> cases = {
      {std::nullopt,
       {{Level::Info, "valtorine_setup", true},
        {Level::Warn, "Gtk", true},
        {Level::Error, "WebKit", true},
        {Level::Debug, "valtorine_setup", false}}},
      {"", {{Level::Error, "valtorine_setup", false}, {Level::Error, "Gtk", false}}},
      {",", {{Level::Error, "valtorine_setup", false}}},
      {"warn", {{Level::Info, "valtorine_setup", false}, {Level::Warn, "valtorine_setup", true}}},
      {",,WARN,,", {{Level::Info, "valtorine_setup", false}, {Level::Warn, "x", true}}},
      {"off", {{Level::Error, "valtorine_setup", false}}},
      {"info,warn", {{Level::Info, "valtorine_setup", false}}},  // the later directive replaces
      {"info,valtorine_setup=debug",
       {{Level::Debug, "valtorine_setup", true},
        {Level::Trace, "valtorine_setup", false},
        {Level::Debug, "Gtk", false}}},
      {"Gtk=off,info", {{Level::Error, "Gtk", false}, {Level::Info, "GLib", true}}},
      {"GLib=warn,GLib-GIO=debug",
       {{Level::Debug, "GLib-GIO", true},
        {Level::Info, "GLib", false},
        {Level::Warn, "GLib", true},
        {Level::Error, "Gtk", false}}},
      {"valtorine_setup", {{Level::Trace, "valtorine_setup", true}, {Level::Error, "Gtk", false}}},
      // Malformed: the whole value is discarded.
      {"warn,not a level", {{Level::Info, "valtorine_setup", true}, {Level::Debug, "valtorine_setup", false}}},
      {"off,=info", {{Level::Info, "valtorine_setup", true}}},
      {"off,Gtk=loud", {{Level::Info, "valtorine_setup", true}}},
      {"off,Gtk=info=debug", {{Level::Info, "valtorine_setup", true}}},
      {"off, warn", {{Level::Info, "valtorine_setup", true}}},
      {"off,\xff", {{Level::Info, "valtorine_setup", true}}},  // not UTF-8
  };
  for (const auto& c : cases) {
    // A null pointer stands for the variable being unset.
    Filter f = Filter::from_environment(c.value ? c.value->c_str() : nullptr);
    for (const auto& p : c.probes)
      EXPECT_EQ(f.enabled(p.level, p.target), p.expected)
          << "value " << (c.value ? "\"" + *c.value + "\"" : "unset") << ", level " << static_cast<int>(p.level)
          << ", target " << p.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  // With "warn,Gtk=debug" the most verbose directive is Gtk=debug, so max_level is Debug even
  // though the default is warn.
  EXPECT_EQ(Filter::from_environment("warn,Gtk=debug").max_level(), vt::log::LevelFilter::Debug);
  EXPECT_EQ(Filter::from_environment("").max_level(), vt::log::LevelFilter::Off);
  // parse rejects the whole value rather than keeping its valid part. That is why from_environment
  // falls back to the info default for malformed input.
  EXPECT_FALSE(Filter::parse("info,bad value").has_value());
}

// Colours stay on unless NO_COLOR holds non-empty text. An empty value and a non-UTF-8 byte both
// count as absent, while "0" still turns colours off.
TEST(LogColour, NoColorMustBeNonEmptyText) {
  EXPECT_TRUE(vt::log::colours_from_environment(nullptr));
  EXPECT_TRUE(vt::log::colours_from_environment(""));
  EXPECT_TRUE(vt::log::colours_from_environment("\xff"));
  EXPECT_FALSE(vt::log::colours_from_environment("1"));
  EXPECT_FALSE(vt::log::colours_from_environment("0"));
}

// The sink is process-wide and installed once, so each case runs in a child process
// whose standard error goes to a file.
struct Env {
  const char* name;
  const char* value;  // nullptr: unset
};

// Returns the child's standard error text, or a short error string that then fails the line-count
// or content checks.
std::string run_logging_child(const std::vector<Env>& env) {
  std::string path = (std::filesystem::temp_directory_path() / "vt-log-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place inside path's buffer, so path then names the created
  // file.
  int fd = mkstemp(path.data());
  if (fd < 0) return "mkstemp failed";
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) {
      if (e.value)
        setenv(e.name, e.value, 1);
      else
        unsetenv(e.name);
    }
    // The file descriptor is inherited across fork, so the child's standard error writes straight
    // into the file the parent reads.
    dup2(fd, STDERR_FILENO);
    vt::log::init();
    vt::log::init();  // a second installation is ignored
    vt::log::info("Valtorine Setup v0.1.0");
    // These records cover plain and structured GLib calls and a call with no domain. From the
    // expected output, warning maps to WARN, debug to DEBUG, critical to ERROR, and message to
    // INFO.
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning");
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "a library debug record");
    g_log_structured("WebKit", G_LOG_LEVEL_CRITICAL, "MESSAGE", "a structured critical");
    g_message("a message without domain");
    // _exit skips atexit handlers and stdio flushing, so the test framework's state is not torn
    // down a second time in the child.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  close(fd);
  unlink(path.c_str());
  // The temporary file is read and removed before the exit status is checked, so a failed child
  // leaves no file behind.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LogSink, ProcessWideSinkAppliesFilterToOwnAndGlibRecords) {
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  const std::string version = stamp + "  INFO valtorine_setup: Valtorine Setup v0\\.1\\.0";
  const std::string warning = stamp + "  WARN Gtk: a toolkit warning";
  const std::string debug = stamp + " DEBUG GLib-GIO: a library debug record";
  const std::string critical = stamp + " ERROR WebKit: a structured critical";
  // A record logged without a domain shows up under the target "glib".
  const std::string message = stamp + "  INFO glib: a message without domain";
  struct Case {
    std::vector<Env> env;
    std::vector<std::string> expected;  // patterns, in order
  };
  // The default filter hides the GIO debug record. A target-only value shows nothing but that
  // target, because no default directive is set. The malformed "Gtk=verbose" drops back to info.
  // An empty value shows nothing.
  const std::vector<Case> cases = {
      {{{"VALTORINE_LOG", nullptr}, {"NO_COLOR", "1"}, {"G_MESSAGES_DEBUG", nullptr}},
       {version, warning, critical, message}},
      // GLib's own switch for debug output does not bypass the filter.
      {{{"VALTORINE_LOG", "warn"}, {"NO_COLOR", "1"}, {"G_MESSAGES_DEBUG", "all"}}, {warning, critical}},
      {{{"VALTORINE_LOG", "GLib-GIO=debug"}, {"NO_COLOR", "1"}, {"G_MESSAGES_DEBUG", nullptr}}, {debug}},
      {{{"VALTORINE_LOG", "warn,Gtk=verbose"}, {"NO_COLOR", "yes"}}, {version, warning, critical, message}},
      {{{"VALTORINE_LOG", ""}, {"NO_COLOR", "1"}, {"G_MESSAGES_DEBUG", "all"}}, {}},
  };
  for (const auto& c : cases) {
    auto lines = lines_of(run_logging_child(c.env));
    // The message uses env[0] because every case lists VALTORINE_LOG first. ASSERT stops the test
    // on a count mismatch, so the indexed loop below stays within both vectors.
    ASSERT_EQ(lines.size(), c.expected.size()) << "VALTORINE_LOG " << (c.env[0].value ? c.env[0].value : "unset");
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.expected[i]))) << lines[i];
  }
}

// The colour choice rests only on NO_COLOR: the output goes to a file rather than a terminal, and
// colour codes still appear when NO_COLOR is empty.
TEST(LogSink, ColoursFollowNoColorNotTheTerminal) {
  // Standard error is a file here, yet an empty NO_COLOR keeps colours on.
  auto coloured = run_logging_child({{"VALTORINE_LOG", "info"}, {"NO_COLOR", ""}});
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  auto plain = run_logging_child({{"VALTORINE_LOG", "info"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find("  INFO valtorine_setup: Valtorine Setup v0.1.0\n"), std::string::npos) << plain;
}

}  // namespace
