/*
 * Unit tests for the shared backend helpers: JSON number and string output, event payloads and the
 * emitters that send them to a sink, capturing a child process's output and exit status, UTF-8
 * validation and lossy repair, and choosing the temporary directory from TMPDIR. Most tests are
 * table-driven. Each text path is checked to turn invalid UTF-8 into U+FFFD instead of failing.
 * The UserDirs test changes the process environment and puts TMPDIR back when it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "events.hpp"
#include "json_out.hpp"
#include "process.hpp"
#include "utf8.hpp"
#include "recording_sink.hpp"
#include "user_dirs.hpp"

namespace vt {
namespace {

// Doubles print with the fewest digits that read back to the same value. So 33.333333333333336
// keeps all 17 digits, while 60.0 prints as 60 with no decimal point. NaN and both infinities have
// no JSON form and become null.
TEST(JsonOut, NumbersUseShortestRoundTripAndNullForNonFinite) {
  struct Case {
    double value;
    const char* json;
  } cases[] = {
      {33.333333333333336, "33.333333333333336"},
      {59.99999999999999, "59.99999999999999"},
      {60.0, "60"},
      {0.0, "0"},
      {65.5, "65.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::number(c.value), c.json) << c.value;
}

TEST(JsonOut, StringsEscapeOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(json::quote("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u0001")");
  EXPECT_EQ(json::quote("安装完成 ✓"), "\"安装完成 ✓\"");
}

// A text that is not valid UTF-8 (a file name, a tool's output) must still give a JSON
// text the page can receive: each invalid sequence becomes U+FFFD.
TEST(JsonOut, StringsReplaceInvalidUtf8) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},                      // cut 3-byte sequence: one replacement
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},            // overlong NUL
      {"\xED\xA0\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},  // encoded surrogate
      {"\xff\"\n中", "\"\xEF\xBF\xBD\\\"\\n中\""},                // escapes still apply
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.text), c.json) << c.text;
  std::string out = "x";
  // append_string adds a complete quoted string to the end of an existing buffer and leaves what
  // was already there, here x, in place.
  json::append_string(out, "\x80");
  EXPECT_EQ(out, "x\"\xEF\xBF\xBD\"");
  // Struct payloads go through the same repair: the id and the message fields each get U+FFFD,
  // while the valid status field is left as it is.
  EXPECT_EQ(to_json(TaskDoneEvent{"g\xfe", "ok", "m\xfd"}),
            "{\"id\":\"g\xEF\xBF\xBD\",\"status\":\"ok\",\"message\":\"m\xEF\xBF\xBD\"}");
}

// Keys come out in the struct's member order. An unset optional and a NaN percent both become
// null, and a zero speed prints as 0, not 0.0.
TEST(Events, PayloadsKeepMemberOrderAndNulls) {
  EXPECT_EQ(to_json(TaskStartEvent{"gw", "gw.deb", "网关", 512, 0, 3}),
            R"({"id":"gw","file":"gw.deb","desc":"网关","total":512,"index":0,"total_count":3})");
  EXPECT_EQ(to_json(TaskProgressEvent{"gw", "verify", 10, 20, std::nan(""), 0}),
            R"({"id":"gw","phase":"verify","downloaded":10,"total":20,"percent":null,"speed_mbps":0})");
  EXPECT_EQ(to_json(TaskDoneEvent{"gw", "ok", std::nullopt}), R"({"id":"gw","status":"ok","message":null})");
  EXPECT_EQ(to_json(DonePayload{false, "坏了", std::nullopt, "deb"}),
            R"({"success":false,"error":"坏了","install_path":null,"mode":"deb"})");
}

// Each emitter sends its argument as a bare JSON value, a quoted string or a number, not wrapped
// in an object. An infinite progress value becomes null like any other non-finite number.
TEST(Events, EmittersSendBareTextsAndNumbers) {
  test::RecordingSink sink;
  emit_setup_log(sink, "line \"one\"\nline two");
  emit_setup_status(sink, "准备安装…");
  emit_setup_progress(sink, std::numeric_limits<double>::infinity());
  // events() is read into a copy, so it is fetched again after the sink is cleared and new events
  // are emitted.
  auto ev = sink.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "setup-log");
  EXPECT_EQ(ev[0].payload, R"("line \"one\"\nline two")");
  EXPECT_EQ(ev[1].payload, "\"准备安装…\"");
  EXPECT_EQ(ev[2].name, "setup-progress");
  EXPECT_EQ(ev[2].payload, "null");

  sink.clear();
  // Log lines from external tools can carry raw bytes. Two bad bytes in a row give two
  // replacements, and the valid character after them is kept.
  emit_setup_log(sink, "[dpkg] \xff\xfe 坏");
  // A lone lead byte with nothing after it is one invalid part and gives one U+FFFD.
  emit_setup_status(sink, "\xC3");
  ev = sink.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload, "\"[dpkg] \xEF\xBF\xBD\xEF\xBF\xBD 坏\"");
  EXPECT_EQ(ev[1].payload, "\"\xEF\xBF\xBD\"");
}

// run_captured gives either a result or an error text. Standard output and standard error are
// captured separately, and exit_code is an optional that stays empty when the child did not exit
// normally.
TEST(Process, CapturesBothStreamsAndExitStatus) {
  auto r = run_captured({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  ASSERT_TRUE(r->exit_code);
  EXPECT_EQ(*r->exit_code, 3);

  // The shell kills itself with SIGKILL, so there is no exit code, yet the call itself still
  // succeeds.
  auto killed = run_captured({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);

  // A program that cannot be started fails the whole call, and the error text carries the system
  // message followed by its errno number.
  auto missing = run_captured({"no-such-program-vt"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// utf8_lossy keeps valid text byte for byte and replaces each maximal invalid part once. The cut
// three-byte prefix is one part, while the overlong two-byte NUL counts as two.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("ok 中"), "ok 中");
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD");  // truncated 3-byte sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The manifest, the configuration templates and the log settings all take this one
// rule, so a text valid for one is valid for all; the lossy decoding repairs exactly
// what it refuses.
TEST(Utf8, OneRuleDecidesValidityAndRepair) {
  // UTF-8 bytes of U+FFFD, used to build the expected repaired texts.
  const std::string FFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xC2\x80 \xDF\xBF", true, "\xC2\x80 \xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", true, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xC1\xBF", false, FFFD + FFFD},                  // overlong 2-byte form
      {"\xE0\x9F\xBF", false, FFFD + FFFD + FFFD},       // overlong 3-byte form
      {"\xF0\x8F\xBF\xBF", false, FFFD + FFFD + FFFD + FFFD},
      {"\xED\xA0\x80", false, FFFD + FFFD + FFFD},       // surrogate
      {"\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD},  // past U+10FFFF
      {"\xF5\x80", false, FFFD + FFFD},
      {"\xE4\xB8", false, FFFD},                         // cut off at the end
      {"\xF0\x9F\x98x", false, FFFD + "x"},              // cut off before a character
      {"\x80\xBF", false, FFFD + FFFD},                  // lone continuation bytes
      {"\xE4\xB8\xE4\xB8\xAD", false, FFFD + "中"},
  };
  // Validity and repair are checked on the same bytes: each valid case comes back unchanged. The
  // last case shows that a cut prefix followed by a complete character gives one replacement and
  // then that character. PrintToString shows the raw bytes on failure, since they may not print.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

// first_utf8_char decodes only the leading character. length counts the bytes it covers, and
// invalid input yields 0xFFFD. A four-byte lead cut off after three bytes has length 3, but E0 80
// 80 has length 1 because 80 cannot follow E0.
TEST(Utf8, FirstCharGivesCodePointOrInvalidPart) {
  struct Case {
    std::string_view bytes;
    Utf8Char expected;
  } cases[] = {
      {"A", {1, true, U'A'}},
      {"\xC2\xA0!", {2, true, 0xA0}},
      {"\xE3\x80\x80", {3, true, 0x3000}},
      {"\xF4\x8F\xBF\xBF", {4, true, 0x10FFFF}},
      {"\xF0\x9F\x98", {3, false, 0xFFFD}},
      {"\xE0\x80\x80", {1, false, 0xFFFD}},
      {"\xFF", {1, false, 0xFFFD}},
  };
  for (const auto& c : cases) {
    const Utf8Char got = first_utf8_char(c.bytes);
    EXPECT_EQ(got.length, c.expected.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.valid, c.expected.valid) << testing::PrintToString(c.bytes);
    // Both sides are cast to uint32_t so the comparison and any failure message use plain numbers.
    EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.expected.code_point))
        << testing::PrintToString(c.bytes);
  }
}

// temp_dir falls back to /tmp when TMPDIR is unset or empty, and otherwise takes the value as it
// is: a relative path is not resolved, and bytes that are not UTF-8 are kept.
TEST(UserDirs, TemporaryDirectoryIsTmpdirUnlessUnsetOrEmpty) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp/mine", "/var/tmp/mine"},
      {"relative", "relative"},
      {"/srv/caf\xe9", "/srv/caf\xe9"},
  };
  // The old value is copied into a string because the pointer getenv returns may not stay valid
  // once setenv or unsetenv change the variable. It is restored after the loop so later tests see
  // the original environment.
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
    else ::unsetenv("TMPDIR");
    // native() compares the raw path bytes, which keeps the non-UTF-8 case exact.
    EXPECT_EQ(temp_dir().native(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vt
