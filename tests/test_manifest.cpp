// The manifest records: the strict decoder, the fetch_manifest reply, the selection by
// mode and the offline manifest file.
#include "manifest.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fifo_watchdog.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vt::test::TempDir;
using vt::test::write_text;

// A package with only its required keys, and its reply with every default written out.
const std::string PKG = R"({"id":"gw","file":"gw.deb","size":10,"sha256":"ab","extract":false})";
// The reply form that manifest_to_json writes for PKG: every optional key appears with its default
// (empty desc and extractTo, zero stripComponents, no modes, required false), in the fixed key
// order that the accepted cases compare byte for byte.
const std::string PKG_REPLY =
    R"({"id":"gw","file":"gw.deb","desc":"","size":10,"sha256":"ab","extract":false,"extractTo":"",)"
    R"("stripComponents":0,"modes":[],"required":false})";

// Wraps a packages array body in the smallest manifest the decoder accepts: only version, baseUrl
// and packages, with no schema, buildTime or installModes keys at all.
std::string with_packages(const std::string& packages) {
  return R"({"version":"1.2","baseUrl":"https://x/","packages":[)" + packages + "]}";
}
// Builds the expected manifest_to_json text for a manifest made by with_packages. Schema and
// buildTime come out as null, and installModes is an empty array unless modes is given.
std::string reply_with(const std::string& packages, const std::string& modes = "[]") {
  return R"({"schema":null,"version":"1.2","buildTime":null,"baseUrl":"https://x/","installModes":)" + modes +
         R"(,"packages":[)" + packages + "]}";
}
// Gives depth opening brackets followed by as many closing ones, so nested(2) is "[[]]". Used as
// an object member's value, it adds one nesting level for the enclosing object.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One document the decoder must accept and the exact reply that must come back from it; name only
// labels failures.
struct Accepted {
  const char* name;
  std::string doc;
  std::string reply;
};

TEST(DecodeManifest, AcceptsBothFormsAndWritesDefaultsOut) {
  // The array-form case shows the row layouts. A manifest row is schema, version, buildTime,
  // baseUrl, installModes, packages. A mode row is id, label, desc. A package row is id, file,
  // desc, size, sha256, extract, extractTo, stripComponents, modes, required. Trailing optional
  // elements may be left out. The depth case puts nested(126) inside the object, 127 levels in
  // all, one below the refused depth.
  const Accepted cases[] = {
      {"required keys only", with_packages(PKG), reply_with(PKG_REPLY)},
      {"schema and buildTime null, empty lists",
       R"({"schema":null,"buildTime":null,"version":"1.2","baseUrl":"https://x/","installModes":[],"packages":[]})",
       reply_with("")},
      {"every key, free order, escapes and Chinese",
       R"({"packages":[{"required":true,"modes":["deb","rpm"],"stripComponents":3,"extractTo":"/opt/x",)"
       R"("extract":true,"sha256":"00ff","size":0,"desc":"网关 \"core\"\n","file":"a.deb","id":"a"}],)"
       R"("installModes":[{"desc":"Debian 包","label":"DEB","id":"deb"}],"baseUrl":"https://x/",)"
       R"("buildTime":"2024-05-01T00:00:00Z","version":"1.2","schema":"v1"})",
       R"({"schema":"v1","version":"1.2","buildTime":"2024-05-01T00:00:00Z","baseUrl":"https://x/",)"
       R"("installModes":[{"id":"deb","label":"DEB","desc":"Debian 包"}],"packages":[{"id":"a","file":"a.deb",)"
       R"("desc":"网关 \"core\"\n","size":0,"sha256":"00ff","extract":true,"extractTo":"/opt/x",)"
       R"("stripComponents":3,"modes":["deb","rpm"],"required":true}]})"},
      {"unknown keys skipped, however often and however nested",
       R"({"extra":{"a":[1,{"b":null}],"c":"\u0000\ud83d\ude00"},"version":"1.2","extra":-1.5e9,)"
       R"("baseUrl":"https://x/","installModes":[{"id":"deb","label":"L","note":[[]]}],)"
       R"("packages":[{"id":"gw","file":"gw.deb","size":10,"sha256":"ab","extract":false,"x":{},"x":true}]})",
       reply_with(PKG_REPLY, R"([{"id":"deb","label":"L","desc":""}])")},
      {"keys compared after unescaping", R"({"\u0076ersion":"1.2","baseUrl":"https://x/","packages":[]})",
       reply_with("")},
      {"array forms: manifest of 6, mode of 2 and 3, package of 6 and 10",
       R"([null,"1.2",null,"https://x/",[["deb","L"],["rpm","R","d"]],)"
       R"([["gw","gw.deb","",10,"ab",false],["b","b.deb","d",1,"cd",true,"t",2,["deb"],true]]])",
       reply_with(PKG_REPLY +
                      R"(,{"id":"b","file":"b.deb","desc":"d","size":1,"sha256":"cd","extract":true,)"
                      R"("extractTo":"t","stripComponents":2,"modes":["deb"],"required":true})",
                  R"([{"id":"deb","label":"L","desc":""},{"id":"rpm","label":"R","desc":"d"}])")},
      {"largest 64-bit size and stripComponents",
       with_packages(R"({"id":"gw","file":"gw.deb","size":18446744073709551615,"sha256":"ab","extract":false,)"
                     R"("stripComponents":18446744073709551615})"),
       reply_with(R"({"id":"gw","file":"gw.deb","desc":"","size":18446744073709551615,"sha256":"ab",)"
                  R"("extract":false,"extractTo":"","stripComponents":18446744073709551615,"modes":[],)"
                  R"("required":false})")},
      {"whitespace around the value", " \r\n\t" + with_packages(PKG) + " \n\n\t ", reply_with(PKG_REPLY)},
      {"127 levels deep in a skipped value",
       R"({"deep":)" + nested(126) + R"(,"version":"1.2","baseUrl":"https://x/","packages":[]})", reply_with("")},
      {"invalid UTF-8 inside a skipped value", "{\"x\":\"\xff\xfe\",\"version\":\"1.2\",\"baseUrl\":\"https://x/\",\"packages\":[]}",
       reply_with("")},
  };
  for (const auto& c : cases) {
    auto m = vt::decode_manifest(c.doc);
    // ASSERT ends the test at the first refusal, so *m is never read from an error. The message
    // gives the decoder's text with its position.
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(vt::manifest_to_json(*m), c.reply) << c.name;
  }
}

TEST(DecodeManifest, NullAndAbsentSchemaAndBuildTimeAreBothNone) {
  // with_packages("") leaves schema and buildTime out entirely, while the second document gives
  // them as null. Both must decode to nullopt and to equal manifests.
  auto absent = vt::decode_manifest(with_packages(""));
  auto null = vt::decode_manifest(R"({"schema":null,"buildTime":null,"version":"1.2","baseUrl":"https://x/","packages":[]})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(absent->schema, std::nullopt);
  EXPECT_EQ(absent->build_time, std::nullopt);
  EXPECT_EQ(*absent, *null);
}

// A document the decoder must refuse, the exact description, and the text whose first byte the
// reported position must point at. position_of turns that text into a line and column, so no case
// writes numbers by hand.
struct Refused {
  const char* name;
  std::string doc;
  std::string description;
  std::string at;     // the error is found at the first byte of this text in doc ...
  // Zero-based: 0 is the first occurrence, so 126 in the depth case picks the 127th '['.
  std::size_t nth = 0;  // ... at its nth occurrence
};

// Line and column (1-based) of the first byte of the nth occurrence of `needle`.
std::pair<std::size_t, std::size_t> position_of(const std::string& doc, const std::string& needle, std::size_t nth) {
  std::size_t at = doc.find(needle);
  // Each further search starts one byte past the previous hit, so overlapping occurrences are
  // counted too.
  for (std::size_t i = 0; i < nth && at != std::string::npos; ++i) at = doc.find(needle, at + 1);
  // A needle that is absent, or that has fewer than nth+1 occurrences, yields {0, 0}; the test
  // loop treats that as a broken fixture.
  if (at == std::string::npos) return {0, 0};
  // The line starts one byte after the last newline at or before the hit, or at byte 0 when there
  // is none. Columns therefore count bytes, so each byte of multi-byte UTF-8 before the needle
  // adds one.
  const std::size_t line_start = doc.rfind('\n', at) == std::string::npos ? 0 : doc.rfind('\n', at) + 1;
  return {static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + static_cast<long>(at), '\n')) + 1,
          at - line_start + 1};
}

TEST(DecodeManifest, RefusesWithTheFirstProblemAndWhereItIs) {
  // The common end of a package object after its size, so pkg_size varies nothing but the size
  // value.
  const std::string tail = R"(,"sha256":"s","extract":true})";
  const auto pkg_size = [&](const std::string& size) {
    return with_packages(R"({"id":"a","file":"f","size":)" + size + tail);
  };
  // The positions follow fixed patterns. A missing field points at the closing brace of its
  // object, and a duplicate key at the closing quote of the repeated key. A bad string value
  // points at its closing quote, and a bad number at the byte after it. A null, {} or [] points at
  // its first byte. The reported length is the zero-based index of the first missing required
  // element, so ["a","f"] reports 3, for size, rather than 2. Only the first problem is ever
  // reported.
  const Refused cases[] = {
      // Missing and repeated keys.
      {"package without size", with_packages(R"({"id":"a","file":"f","sha256":"s","extract":true})"),
       "missing field `size`", "}]"},
      {"mode without id and label", R"({"version":"1","baseUrl":"u","installModes":[{"desc":"d"}],"packages":[]})",
       "missing field `id`", "}]"},
      {"package without file and sha256", with_packages(R"({"id":"a","size":1,"extract":true})"),
       "missing field `file`", "}]"},
      {"empty manifest object", "{}", "missing field `version`", "}"},
      {"manifest without baseUrl and packages", R"({"version":"1"})", "missing field `baseUrl`", "}"},
      {"capitals differ: not baseUrl", R"({"version":"1","baseurl":"u","BaseUrl":"u","packages":[]})",
       "missing field `baseUrl`", "}"},
      {"package id twice", with_packages(R"({"id":"a","id":"b","file":"f","size":1)" + tail),
       "duplicate field `id`", R"(":"b")"},
      {"manifest version twice", R"({"version":"1","version":"1","baseUrl":"u","packages":[]})",
       "duplicate field `version`", R"(":"1")", 1},
      // Value types.
      {"size as a string", pkg_size(R"("12")"), R"(invalid type: string "12", expected u64)", "\",\"sha256"},
      {"size 1024.0", pkg_size("1024.0"), "invalid type: floating point `1024.0`, expected u64", ",\"sha256\""},
      {"size 1e3", pkg_size("1e3"), "invalid type: floating point `1e3`, expected u64", ",\"sha256\""},
      {"size -1", pkg_size("-1"), "invalid value: integer `-1`, expected u64", ",\"sha256\""},
      {"size -0", pkg_size("-0"), "invalid value: integer `-0`, expected u64", ",\"sha256\""},
      {"size past 64 bits", pkg_size("18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64", ",\"sha256\""},
      {"size null", pkg_size("null"), "invalid type: null, expected u64", "null"},
      {"stripComponents 1.5", with_packages(R"({"id":"a","file":"f","size":1,"stripComponents":1.5)" + tail),
       "invalid type: floating point `1.5`, expected usize", ",\"sha256\""},
      {"desc null", with_packages(R"({"id":"a","desc":null,"file":"f","size":1)" + tail),
       "invalid type: null, expected a string", "null"},
      {"id as a number", with_packages(R"({"id":7,"file":"f","size":1)" + tail),
       "invalid type: integer `7`, expected a string", ",\"file\""},
      {"extract as a string", with_packages(R"({"id":"a","file":"f","size":1,"sha256":"s","extract":"true"})"),
       R"(invalid type: string "true", expected a boolean)", "\"}]"},
      {"installModes null", R"({"version":"1","baseUrl":"u","installModes":null,"packages":[]})",
       "invalid type: null, expected a sequence", "null"},
      {"packages as an object", R"({"version":"1","baseUrl":"u","packages":{}})",
       "invalid type: map, expected a sequence", "{}"},
      {"a mode that is not a string", with_packages(R"({"id":"a","file":"f","size":1,"modes":["deb",1])" + tail),
       "invalid type: integer `1`, expected a string", "]"},
      {"schema as an array", R"({"schema":[],"version":"1","baseUrl":"u","packages":[]})",
       "invalid type: sequence, expected a string", "[]"},
      {"a package that is a string", with_packages(R"("gw.deb")"), R"(invalid type: string "gw.deb", expected struct Pkg)",
       "\"]"},
      {"a manifest that is a number", "42 ", "invalid type: integer `42`, expected struct Manifest", " "},
      {"a manifest that is null", "null", "invalid type: null, expected struct Manifest", "null"},
      // Array lengths.
      {"package of five values", with_packages(R"(["a","f","",1,"s"])"),
       "invalid length 5, expected struct Pkg with 10 elements", "]]"},
      {"package of two values fails at size", with_packages(R"(["a","f"])"),
       "invalid length 3, expected struct Pkg with 10 elements", "]]"},
      {"package of eleven values", with_packages(R"(["a","f","",1,"s",true,"",0,[],false,"more"])"),
       "too many elements (index 10), expected struct Pkg with 10 elements", "\"]]"},
      {"manifest of five values", R"([null,"1",null,"u",[]])",
       "invalid length 5, expected struct Manifest with 6 elements", "]", 1},
      {"manifest of four values: packages is the first required one missing", R"([null,"1",null,"u"])",
       "invalid length 5, expected struct Manifest with 6 elements", "]"},
      {"mode of one value", R"({"version":"1","baseUrl":"u","installModes":[["deb"]],"packages":[]})",
       "invalid length 1, expected struct InstallMode with 3 elements", "]]"},
      {"mode of four values", R"({"version":"1","baseUrl":"u","installModes":[["a","b","c",[]]],"packages":[]})",
       "too many elements (index 3), expected struct InstallMode with 3 elements", "[]"},
      // The document as a whole.
      {"byte-order mark", "\xEF\xBB\xBF" + with_packages(""), "syntax error", "\xEF"},
      {"two documents", with_packages("") + with_packages(""), "trailing characters", "{", 1},
      {"text after the value", with_packages("") + "  x", "trailing characters", "x", 1},
      {"trailing comma", R"({"version":"1","baseUrl":"u","packages":[],})", "syntax error", "}"},
      {"128 levels deep", R"({"deep":)" + nested(127) + "}", "recursion limit exceeded", "[", 126},
      {"invalid UTF-8 in a kept text", with_packages("{\"id\":\"\xC0\xAF\",\"file\":\"f\",\"size\":1" + tail),
       "invalid UTF-8 in string", "\",\"file\""},
      {"invalid UTF-8 in a key", "{\"v\xFF\":1,\"version\":\"1\",\"baseUrl\":\"u\",\"packages\":[]}",
       "invalid UTF-8 in key", "\":1"},
      {"the first of several problems", with_packages(R"({"id":1,"id":2})"), "invalid type: integer `1`, expected a string",
       ",\"id\""},
  };
  for (const auto& c : cases) {
    auto m = vt::decode_manifest(c.doc);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().description, c.description) << c.name;
    // The expected position is derived from each document itself, so a case's text can change
    // without recounting columns.
    const auto [line, column] = position_of(c.doc, c.at, c.nth);
    ASSERT_NE(line, 0u) << c.name << ": bad fixture";
    EXPECT_EQ(m.error().line, line) << c.name;
    EXPECT_EQ(m.error().column, column) << c.name;
  }
}

TEST(DecodeManifest, EmptyDocumentAndPositionsOnLaterLines) {
  auto empty = vt::decode_manifest("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of input at line 1 column 1");
  auto cut = vt::decode_manifest(R"({"version":"1","baseUrl":)");
  ASSERT_FALSE(cut);
  // The cut document is 25 bytes long, so the end of input is reported one past its last byte, at
  // column 26.
  EXPECT_EQ(cut.error().text(), "unexpected end of input at line 1 column 26");

  const std::string doc = "{\n  \"version\": \"1.2\",\n  \"baseUrl\": \"https://x/\",\n  \"packages\": [\n"
                          "    {\"id\": \"gw\", \"file\": \"gw.deb\", \"sha256\": \"ab\", \"extract\": false}\n  ]\n}\n";
  auto m = vt::decode_manifest(doc);
  ASSERT_FALSE(m);
  // text() joins the description and the position as "<description> at line L column C".
  EXPECT_EQ(m.error().text(), "missing field `size` at line 5 column 68");
}

TEST(PackagesForMode, MatchesTheModeByteForByteOncePerPackage) {
  auto m = vt::decode_manifest(with_packages(
      R"({"id":"twice","file":"a","size":1,"sha256":"s","extract":true,"modes":["deb","deb"]},)"
      R"({"id":"capitals","file":"b","size":1,"sha256":"s","extract":true,"modes":["DEB"]},)"
      R"({"id":"blank","file":"c","size":1,"sha256":"s","extract":true,"modes":[" deb","deb "]},)"
      R"({"id":"none","file":"d","size":1,"sha256":"s","extract":true},)"
      R"({"id":"among","file":"e","size":1,"sha256":"s","extract":true,"modes":["rpm","deb"]})"));
  ASSERT_TRUE(m) << m.error().text();
  const auto picked = vt::packages_for_mode(*m, "deb");
  // Only "twice", listed once despite its repeated mode, and "among" match. Different capitals,
  // surrounding blanks and a package without modes do not.
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], m->packages[0]);
  EXPECT_EQ(picked[1], m->packages[4]);
  // An empty mode name selects nothing, not even a package that has no modes.
  EXPECT_TRUE(vt::packages_for_mode(*m, "").empty());
  ASSERT_EQ(vt::packages_for_mode(*m, "DEB").size(), 1u);
  EXPECT_EQ(vt::packages_for_mode(*m, "DEB")[0].id, "capitals");
}

// The offline source: a program folder holding "packages/".
class LocalManifestTest : public ::testing::Test {
 protected:
  TempDir root;
  // program is the parent of packages. load_local_manifest is given packages and looks for
  // manifest.json both in that parent and in packages itself.
  fs::path program = root / "app";
  fs::path packages = program / "packages";
  void SetUp() override { fs::create_directories(packages); }
  // A minimal valid manifest whose version names the file it came from, so a test can tell which
  // candidate was read.
  static std::string version(const std::string& v) {
    return R"({"version":")" + v + R"(","baseUrl":"https://x/","packages":[]})";
  }
};

TEST_F(LocalManifestTest, PrefersTheFileBesideTheProgram) {
  write_text(program / "manifest.json", version("beside"));
  write_text(packages / "manifest.json", version("inside"));
  // Both candidates hold valid manifests; the one beside the program wins.
  auto m = vt::load_local_manifest(packages);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "beside");

  // Without the beside file, the file inside packages is read.
  fs::remove(program / "manifest.json");
  m = vt::load_local_manifest(packages);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "inside");

  // A link beside the program counts by what it points to; a dangling one is absent.
  write_text(root / "elsewhere.json", version("linked"));
  fs::create_symlink(root / "elsewhere.json", program / "manifest.json");
  m = vt::load_local_manifest(packages);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "linked");
  // Removing the target leaves a dangling link. It is treated as absent, so the lookup falls back
  // to the inside file instead of failing.
  fs::remove(root / "elsewhere.json");
  m = vt::load_local_manifest(packages);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "inside");
}

TEST_F(LocalManifestTest, NamesBothCandidatesWhenNeitherIsThere) {
  auto m = vt::load_local_manifest(packages);
  ASSERT_FALSE(m);
  // The text names the beside path first and the inside path second.
  EXPECT_EQ(m.error(), "离线模式但找不到 manifest.json（已检查: " + (program / "manifest.json").string() + " 和 " +
                           (packages / "manifest.json").string() + "）");
}

TEST_F(LocalManifestTest, ReadAndDecodeFailures) {
  struct Case {
    const char* name;
    std::string beside;  // empty: a directory named manifest.json
    std::string error;
  };
  const Case cases[] = {
      {"a directory is chosen and cannot be read", "", "读取本地 manifest 失败: Is a directory (os error 21)"},
      {"not UTF-8, even in a value the decoder would skip",
       "{\"x\":\"\xff\",\"version\":\"1\",\"baseUrl\":\"u\",\"packages\":[]}",
       "读取本地 manifest 失败: stream did not contain valid UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBF" + version("1"), "解析本地 manifest 失败: syntax error at line 1 column 1"},
      {"package without size",
       "{\"version\":\"1\",\"baseUrl\":\"u\",\n\"packages\":[{\"id\":\"a\",\"file\":\"f\",\"sha256\":\"s\",\"extract\":true}]}",
       "解析本地 manifest 失败: missing field `size` at line 2 column 61"},
  };
  write_text(packages / "manifest.json", version("inside"));
  for (const auto& c : cases) {
    // remove_all, because the previous case may have left a directory at this path.
    fs::remove_all(program / "manifest.json");
    if (c.beside.empty()) fs::create_directory(program / "manifest.json");
    else write_text(program / "manifest.json", c.beside);
    auto m = vt::load_local_manifest(packages);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
  }
}

// Nothing ever writes to such a fifo: an open that waits for a writer would hold the
// offline installation for good, where nothing can cancel it.
TEST_F(LocalManifestTest, FifoInEitherPlaceFailsAtOnce) {
  // Runs once with a fifo beside the program, and once with a fifo inside packages and nothing
  // beside, so both lookup places are covered.
  for (const fs::path& chosen : {program / "manifest.json", packages / "manifest.json"}) {
    SCOPED_TRACE(chosen);
    fs::remove(program / "manifest.json");
    fs::remove(packages / "manifest.json");
    ASSERT_EQ(::mkfifo(chosen.c_str(), 0644), 0);
    // The load runs under unless_held_by with a ten-second limit, and the fifo must yield an
    // invalid-argument read error.
    auto m = vt::test::unless_held_by(chosen, [&] { return vt::load_local_manifest(packages); },
                                      std::chrono::seconds(10));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "读取本地 manifest 失败: Invalid argument (os error 22)");
  }
}

}  // namespace
