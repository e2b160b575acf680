// The web-view layer without a window: the generated context and its asset table,
// the access list, the outbox that carries answers and events into the pages, and
// the responder's answer-once rule.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "access_list.hpp"
#include "app_context.hpp"
#include "app_impl.hpp"
#include "event_outbox.hpp"
#include "events.hpp"
#include "json_out.hpp"
#include "json_text.hpp"

namespace json = boost::json;

namespace {

// Reads the whole file in binary mode. A missing file gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compresses at quality 5 with the default window into a buffer sized by the encoder's upper bound
// plus some slack, then trims it to the size BrotliEncoderCompress reports. The EXPECT flags a
// failed compression without stopping the test.
std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// ---- generated context and asset table ----

TEST(AppContext, AssetTableHoldsTheBuiltPageUnderOneKey) {
  // The page file named at build time is the reference that the table's stored copy must equal.
  const std::string page = read_file(VT_APP_PAGE);
  ASSERT_FALSE(page.empty());
  vtfw::AssetTable table = vtfw::make_asset_table();
  // One key is stored, with its leading slash. Lookups match it only in full, so any other
  // spelling, letter case or trailing slash finds neither data nor a MIME type.
  EXPECT_EQ(table.keys(), std::vector<std::string_view>{"/index.html"});
  EXPECT_EQ(table.mime_type("/index.html"), "text/html");

  // Looking up twice checks that a lookup leaves the entry usable and gives the same bytes again.
  auto first = table.lookup("/index.html");
  auto second = table.lookup("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first == page) << "the stored page differs from " << VT_APP_PAGE;
  EXPECT_TRUE(*second == *first);

  for (std::string_view other : {"/favicon.ico", "index.html", "/index.html/", "/INDEX.HTML", "/", "", "/index.htm"}) {
    EXPECT_EQ(table.lookup(other), std::nullopt) << other;
    EXPECT_EQ(table.mime_type(other), std::nullopt) << other;
  }
}

// The table stores Brotli data and decompresses it on lookup. Complete streams come back whole,
// including an empty one. A cut stream, a stream followed by an extra byte, or bytes that are not
// Brotli give nullopt, not partial output.
TEST(AppContext, LookupDecompressesEachEntryOrGivesNothing) {
  std::string big(300000, '\0');
  // Fills the 300000 bytes with (i · 7919) mod 251, a pattern with a period of 251 bytes, so a
  // wrong or partial decompression shows up as a mismatch.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::string big_z = brotli(big), empty_z = brotli(""), text_z = brotli("中文 page\r\n");
  // Half of the stream cannot be complete, so this entry must be refused.
  const std::string truncated = big_z.substr(0, big_z.size() / 2);
  // One byte past a valid stream's end makes the whole entry invalid.
  const std::string trailing = text_z + "x";
  vtfw::AssetTable table({{"/big", big_z, "application/octet-stream"},
                          {"/empty", empty_z, "text/plain"},
                          {"/text", text_z, "text/plain"},
                          {"/truncated", truncated, "text/plain"},
                          {"/trailing", trailing, "text/plain"},
                          {"/garbage", "not brotli at all", "text/plain"}});
  struct Case {
    std::string_view key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/big", big},          {"/empty", ""},          {"/text", "中文 page\r\n"},
      {"/truncated", std::nullopt}, {"/trailing", std::nullopt}, {"/garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table.lookup(c.key), c.expected) << c.key;
}

// build_app_context wraps the table in the full context: one window labelled main loading
// index.html at 720 by 600, not resizable, plus identity fields.
TEST(AppContext, DescribesTheOneFixedWindow) {
  vtfw::AppContext c = vtfw::build_app_context(vtfw::make_asset_table());
  EXPECT_EQ(c.settings.product_name, "valtorine-setup");
  EXPECT_EQ(c.settings.version, "0.1.0");
  // The identifier is checked against GLib's own rule for application ids, not compared with a
  // fixed string.
  EXPECT_TRUE(g_application_id_is_valid(c.settings.identifier.c_str())) << c.settings.identifier;
  ASSERT_EQ(c.settings.windows.size(), 1u);
  const vtfw::WindowSettings& w = c.settings.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Valtorine Gateway 安装向导");
  EXPECT_EQ(w.width, 720.0);
  EXPECT_EQ(w.height, 600.0);
  EXPECT_FALSE(w.resizable);

  EXPECT_EQ(c.identity.name, "valtorine-setup");
  EXPECT_EQ(c.identity.version, "0.1.0");
  EXPECT_EQ(c.identity.description, "Valtorine Setup — Linux 图形化在线安装程序");
  // size() counts UTF-8 bytes, so 53 is the description's byte length, not its number of
  // characters.
  EXPECT_EQ(c.identity.description.size(), 53u);
  EXPECT_EQ(c.identity.package_name, "valtorine-setup");

  // The bridge script is only checked to contain HostBridge.
  EXPECT_NE(c.bridge_script.find("HostBridge"), std::string_view::npos);
  EXPECT_EQ(c.assets.keys(), std::vector<std::string_view>{"/index.html"});
}

TEST(AppContext, WindowIconIsTheFirstBundleIconAsRgba) {
  vtfw::AppContext c = vtfw::build_app_context(vtfw::make_asset_table());
  // A 32 by 32 RGBA icon takes 32 · 32 · 4 = 4096 bytes, 128 per row.
  ASSERT_EQ(c.icon.width, 32);
  ASSERT_EQ(c.icon.height, 32);
  ASSERT_EQ(c.icon.rgba.size(), 4096u);

  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(VT_APP_ICON, &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  // add_alpha makes sure the reference image has four bytes per pixel. Each row is then read at
  // the pixbuf's rowstride, which may be more than 128 bytes, and compared with the tightly packed
  // rgba row.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(png, FALSE, 0, 0, 0);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(px) + y * stride, 128), c.icon.rgba.substr(y * 128, 128))
        << "row " << y;
  g_object_unref(rgba);
  g_object_unref(png);
  // A transparent corner and an opaque middle: the alpha channel is the image's own.
  EXPECT_EQ(static_cast<unsigned char>(c.icon.rgba[3]), 0);
  EXPECT_EQ(static_cast<unsigned char>(c.icon.rgba[(16 * 32 + 16) * 4 + 3]), 255);
}

// The command list holds 96 area:name strings. Counting by the text before the colon gives nine
// areas that add up to 8+4+5+22+8+1+12+4+32 = 96. The commands named below must be present, and
// the close, destroy, retitle, resize, maximize and create commands must be absent.
TEST(AppContext, AccessListHoldsTheNineAreasForWindowMain) {
  vtfw::AppContext c = vtfw::build_app_context(vtfw::make_asset_table());
  EXPECT_EQ(c.permissions.windows, std::vector<std::string>{"main"});
  const auto& cmds = c.permissions.commands;
  EXPECT_EQ(cmds.size(), 96u);
  // A set built from the same entries being no smaller shows there are no duplicates.
  EXPECT_EQ(std::set<std::string>(cmds.begin(), cmds.end()).size(), cmds.size());
  std::map<std::string, int> per_area;
  for (const auto& cmd : cmds) ++per_area[cmd.substr(0, cmd.find(':'))];
  const std::map<std::string, int> expected{{"app", 8},  {"event", 4},     {"image", 5},
                                            {"menu", 22}, {"path", 8},      {"resources", 1},
                                            {"tray", 12}, {"webview", 4},   {"window", 32}};
  EXPECT_EQ(per_area, expected);
  for (std::string_view id : {"event:listen", "event:unlisten", "event:emit", "event:emit_to", "window:show",
                              "window:hide", "window:set_focus", "window:unminimize", "window:title",
                              "window:inner_size", "window:toggle_maximize", "app:version"})
    EXPECT_NE(std::ranges::find(cmds, id), cmds.end()) << id;
  for (std::string_view id : {"window:close", "window:destroy", "window:set_title", "window:set_size",
                              "window:maximize", "webview:create", "window:create"})
    EXPECT_EQ(std::ranges::find(cmds, id), cmds.end()) << id;
}

// ---- the generator ----

// Runs the build-time generator on a changed copy of the configuration.
class GenContext : public ::testing::Test {
 protected:
  // Each test gets its own mkdtemp folder for the config, the output and the error file; TearDown
  // removes it.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-gen-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  struct Outcome {
    int status;
    std::string error;
  };
  // Writes the edited config, runs the generator through the shell with standard error sent to a
  // file, and returns the exit code (-1 when it did not exit normally) together with that error
  // text.
  Outcome generate(const json::value& config, const std::string& page, const std::string& icon) {
    std::ofstream(dir / "app.conf.json") << json::serialize(config);
    std::string cmd = std::string(VT_GEN_CONTEXT) + " --config " + (dir / "app.conf.json").string() + " --page " +
                      page + " --icon " + icon + " --out " + (dir / "out.cpp").string() + " 2>" +
                      (dir / "err").string();
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file((dir / "err").string())};
  }
  std::filesystem::path dir;
};

// Each edit breaks one rule of the configuration or the inputs, and the generator must then exit 1
// with a message containing the given text. The unedited config must exit 0 and write a file that
// defines build_app_context. The 128x128 icon next to the configured one tests the 32 by 32 size
// rule.
TEST_F(GenContext, RejectsBadInputWithAClearMessage) {
  const json::value base = json::parse(read_file(VT_APP_CONFIG));
  const std::string icon = VT_APP_ICON;
  const std::string big_icon = (std::filesystem::path(VT_APP_ICON).parent_path() / "128x128.png").string();
  struct Case {
    std::string name;
    void (*edit)(json::object&);
    std::string page, icon, message;  // empty message: accepted
  };
  const std::vector<Case> cases = {
      {"as configured", [](json::object&) {}, VT_APP_PAGE, icon, ""},
      {"policy", [](json::object& o) { o["content_security_policy"] = "default-src 'self'"; }, VT_APP_PAGE, icon,
       "`content_security_policy` is not supported"},
      {"version", [](json::object& o) { o["version"] = "0.1"; }, VT_APP_PAGE, icon, "semantic version"},
      {"no window", [](json::object& o) { o["windows"] = json::array(); }, VT_APP_PAGE, icon, "at least one window"},
      {"no title", [](json::object& o) { o["windows"].as_array()[0].as_object().erase("title"); }, VT_APP_PAGE,
       icon, "windows[0]: missing `title`"},
      {"two mains",
       [](json::object& o) { o["windows"].as_array().push_back(o["windows"].as_array()[0]); }, VT_APP_PAGE, icon,
       "the label \"main\" is used twice"},
      {"listed twice",
       [](json::object& o) { o["permissions"].at("commands").at("event").as_array().push_back("listen"); },
       VT_APP_PAGE, icon, "event:listen is listed twice"},
      {"big icon", [](json::object&) {}, VT_APP_PAGE, big_icon, "must be 32 × 32 pixels, not 128 × 128"},
      {"no page", [](json::object&) {}, (dir / "missing.html").string(), icon, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of the parsed base, so edits never pile up.
    json::value config = base;
    c.edit(config.as_object());
    Outcome out = generate(config, c.page, c.icon);
    if (c.message.empty()) {
      EXPECT_EQ(out.status, 0) << out.error;
      EXPECT_NE(read_file((dir / "out.cpp").string()).find("AppContext build_app_context(AssetTable table)"),
                std::string::npos);
    } else {
      EXPECT_EQ(out.status, 1);
      EXPECT_NE(out.error.find(c.message), std::string::npos) << out.error;
    }
  }
}

// ---- access decisions ----

TEST(AccessList, DecidesByWindowPageAndList) {
  const vtfw::PermissionSet perms = vtfw::build_app_context(vtfw::make_asset_table()).permissions;
  const std::string own = vtfw::asset_url("index.html");
  // asset_url builds the address that the cases below treat as the application's own page.
  EXPECT_EQ(own, "vtfw://localhost/index.html");
  using vtfw::Access;
  struct Case {
    std::string_view label, uri, command;
    Access expected;
  };
  const Case cases[] = {
      {"main", own, "event:listen", Access::Admitted},
      {"main", own, "event:emit", Access::Admitted},
      {"main", own, "window:show", Access::Admitted},
      {"main", "vtfw://localhost/other.html?x#y", "window:unminimize", Access::Admitted},
      {"other", own, "event:listen", Access::WindowNotAdmitted},
      {"settings", own, "event:emit", Access::WindowNotAdmitted},
      {"Main", own, "event:listen", Access::WindowNotAdmitted},
      {"", own, "event:listen", Access::WindowNotAdmitted},
      {"main", own, "window:close", Access::NotListed},
      {"main", own, "window:set_title", Access::NotListed},
      {"main", own, "event:listen ", Access::NotListed},
      {"main", "https://example.com/index.html", "event:listen", Access::ForeignPage},
      {"main", "http://localhost/index.html", "event:listen", Access::ForeignPage},
      {"main", "vtfw://localhost.example.com/index.html", "event:listen", Access::ForeignPage},
      {"main", "file:///index.html", "window:show", Access::ForeignPage},
      {"main", "about:blank", "event:listen", Access::ForeignPage},
      {"main", "", "event:listen", Access::ForeignPage},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vtfw::check_builtin_access(perms, c.label, c.uri, c.command), c.expected)
        << c.label << " | " << c.uri << " | " << c.command;

  // The guard finds every command of the list, wherever it stands in it.
  for (const std::string& command : perms.commands)
    EXPECT_EQ(vtfw::check_builtin_access(perms, "main", own, command), Access::Admitted) << command;
}

// A window may go only to an address whose key is in the table.
TEST(AccessList, NavigationTargetsAreTableKeys) {
  const vtfw::AssetTable table = vtfw::make_asset_table();
  struct Case {
    std::string_view uri;
    bool allowed;
  };
  const Case cases[] = {
      {"vtfw://localhost/index.html", true},
      {"vtfw://localhost/index.html?step=2", true},
      {"vtfw://localhost/index.html#top", true},
      {"vtfw://localhost/index.html?a#b?c", true},
      {"vtfw://localhost/", false},
      {"vtfw://localhost/other.html", false},
      {"vtfw://localhost/index.htm", false},
      {"vtfw://localhost/index.html/", false},
      {"vtfw://localhost//index.html", false},
      {"vtfw://localhost.example.com/index.html", false},
      {"vtfw://example.com/index.html", false},
      {"http://localhost/index.html", false},
      {"http://127.0.0.1:8080/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> key = vtfw::own_page_key(c.uri);
    // A missing key counts as not allowed, so both steps must pass.
    EXPECT_EQ(key && table.contains(*key), c.allowed) << c.uri;
  }
  // The key keeps its leading slash, the same form the table uses.
  EXPECT_EQ(vtfw::own_page_key("vtfw://localhost/index.html?step=2#x"), "/index.html");
}

// Every name tried without a colon is refused as built-in, and every name with one is accepted,
// even with an empty side. The program's own commands use underscores and no colon.
TEST(AccessList, ProgramCommandsAreNotBuiltIns) {
  for (std::string_view name : {"check_system", "fetch_manifest", "start_install", "cancel_install", "launch_app",
                                "exit_setup", "anything_else", ""})
    EXPECT_FALSE(vtfw::is_builtin_command(name)) << name;
  for (std::string_view name : {"event:listen", "window:close", "x:", ":y"})
    EXPECT_TRUE(vtfw::is_builtin_command(name)) << name;
}

// The three refusal reasons share one prefix naming the command but differ after it; collecting
// them in a set shows they are three different texts.
TEST(AccessList, ErrorTexts) {
  EXPECT_EQ(vtfw::command_not_found_error("do_it"), "Command do_it not found");
  EXPECT_EQ(vtfw::invalid_args_error("args", "start_install", "invalid type: null"),
            "invalid args `args` for command `start_install`: invalid type: null");
  using vtfw::Access;
  std::set<std::string> texts;
  for (Access a : {Access::WindowNotAdmitted, Access::ForeignPage, Access::NotListed}) {
    std::string t = vtfw::refusal_error(a, "window:close", "main");
    EXPECT_TRUE(t.starts_with("Command window:close not allowed: ")) << t;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), 3u) << "each refusal says why";
  // A command that is listed but not implemented gets its own text, separate from the refusals.
  EXPECT_EQ(vtfw::unsupported_error("menu:new"), "Command menu:new is allowed but not supported by this application");
}

// ---- JSON checks ----

TEST(JsonText, AcceptsOneValueInValidUtf8) {
  // is_json_text accepts exactly one JSON value, with optional surrounding whitespace and valid
  // UTF-8 throughout. Empty text, two values, trailing commas, trailing characters, and JavaScript
  // forms such as undefined, NaN or single quotes are refused.
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"null", true},       {"33.333333333333336", true}, {"\"中文\\n\"", true},  {"{\"a\":[1,{\"b\":null}]}", true},
      {" [] ", true},       {"", false},                 {"{bad", false},       {"1 2", false},
      {"undefined", false}, {"\"\xff\"", false},          {"[1,]", false},       {"{\"a\":1}x", false},
      {"NaN", false},       {"'text'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vtfw::is_json_text(c.text), c.valid) << c.text;
  // Nesting 400 arrays deep must still be accepted.
  std::string deep = std::string(400, '[') + std::string(400, ']');
  EXPECT_TRUE(vtfw::is_json_text(deep));
}

// quote's output is itself checked as JSON, so even the case with an invalid byte gives text a
// page can parse.
TEST(JsonText, QuotesAnyTextAsValidJson) {
  struct Case {
    std::string_view text, quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {"\x01", "\"\\u0001\""},
      {"中文", "\"中文\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::json::quote(c.text), c.quoted);
    EXPECT_TRUE(vtfw::is_json_text(vt::json::quote(c.text)));
  }
}

// The backend's writer and the layer's answers both put texts into the page, with one
// quoter: nothing a JSON string can carry is lost (NUL included), and bytes that are
// not UTF-8 are repaired as the backend repairs any text (one U+FFFD for each maximal
// invalid part). A rejection reaches the page quoted exactly so.
TEST(JsonText, BothLayersQuoteAlike) {
  // UTF-8 bytes of U+FFFD.
  const std::string FFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\ c", R"("a \"b\" \\ c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"中文 \xE2\x80\xA8", "\"中文 \xE2\x80\xA8\""},
      {"bad \xff byte", "\"bad " + FFFD + " byte\""},
      {"cut \xE4\xB8", "\"cut " + FFFD + "\""},
      {"\xF0\x9F\x98x", "\"" + FFFD + "x\""},
      {"\xC0\x80", "\"" + FFFD + FFFD + "\""},
      {"\xED\xA0\x80\"", "\"" + FFFD + FFFD + FFFD + "\\\"\""},
  };
  // View 1 is registered and given a document so that reject has a view and a generation to
  // address. The wake callback does nothing here.
  vtfw::EventOutbox outbox([] {});
  outbox.add_view(1, "main");
  const std::uint64_t generation = outbox.enter_document(1, "doc");
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.text);
    EXPECT_EQ(vt::json::quote(c.text), c.quoted) << shown;
    EXPECT_TRUE(vtfw::is_json_text(c.quoted)) << shown;
    // An answer item is [0, call id, ok, value]. Rejecting call 9 must leave false and the quoted
    // text as the last item of the script.
    outbox.reject(1, generation, 9, c.text);
    auto taken = outbox.take();
    ASSERT_EQ(taken.size(), 1u) << shown;
    // Only the end of the script is compared, since it starts with the receiver call and the
    // document name.
    EXPECT_TRUE(taken[0].second.ends_with(",[[0,9,false," + c.quoted + "]]]);")) << "framework " << shown;
  }
}

// What the backend emits and what the layer lets a page listen to and emit: one rule.
TEST(EventNames, BothLayersAgree) {
  // Names made of ASCII letters, digits and the characters - / : _ are accepted in every case
  // tried. Empty names, spaces, dots, quotes, NUL, newlines and non-ASCII characters are refused.
  // The backend check, listen and emit must give the same answer for each name.
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"setup-status", true}, {"setup-progress", true}, {"setup-log", true},
      {"setup-task-start", true}, {"setup-task-progress", true}, {"setup-task-done", true},
      {"setup-done", true}, {"a/b:c_d-9", true}, {"X", true},
      {"", false}, {"a b", false}, {"a.b", false}, {"中文", false}, {"é", false},
      {"a\"b", false}, {std::string("a\0b", 3), false}, {"line\n", false},
  };
  vtfw::EventOutbox outbox([] {});
  outbox.add_view(1, "main");
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.name);
    EXPECT_EQ(vt::is_valid_event_name(c.name), c.valid) << shown;
    EXPECT_EQ(outbox.listen(1, c.name, 1), c.valid) << "framework listen " << shown;
    // emit answers true for a valid name even with no listener, and the payload 1 is valid JSON,
    // so only the name decides.
    EXPECT_EQ(outbox.emit(c.name, "1"), c.valid) << "framework emit " << shown;
  }
}

// ---- outbox ----

struct Batch {
  // Name of the document the batch was built for.
  std::string document;
  // Each item is [1, event name, payload] for an event or [0, call id, ok, value] for an answer.
  json::array items;
};

// Reads back `RECEIVER([document,[items...]]);`: one argument, itself JSON.
Batch parse_script(const std::string& script) {
  // The script has the form RECEIVER(...); with one JSON array argument holding the document name
  // and the item list. Parsing the inside as JSON checks that payloads were inserted as JSON
  // values, not as text.
  const std::string prefix = std::string(vtfw::EventOutbox::RECEIVER) + "(";
  EXPECT_TRUE(script.starts_with(prefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  std::string inner = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  json::value v = json::parse(inner);
  EXPECT_EQ(v.as_array().size(), 2u) << script;
  return Batch{std::string(v.as_array()[0].as_string()), v.as_array()[1].as_array()};
}

class Outbox : public ::testing::Test {
 protected:
  // wakes is declared before outbox, so it is initialised before the outbox can call the lambda.
  // Both views enter a document here so answers have a generation to use.
  Outbox() : outbox([this] { ++wakes; }) {
    outbox.add_view(1, "main");
    outbox.add_view(2, "other");
    gen1 = outbox.enter_document(1, "doc-a");
    gen2 = outbox.enter_document(2, "doc-b");
  }
  // The batch for one view, or nothing.
  std::optional<Batch> take_for(vtfw::EventOutbox::ViewId view) {
    // take() returns every pending batch, one per view, and empties the outbox, so batches for
    // other views are thrown away here.
    for (auto& [id, script] : outbox.take())
      if (id == view) return parse_script(script);
    return std::nullopt;
  }
  std::atomic<int> wakes{0};
  vtfw::EventOutbox outbox;
  std::uint64_t gen1 = 0, gen2 = 0;
};

// Parses the expected items so comparisons do not depend on spacing.
json::value item(std::string_view text) { return json::parse(text); }

// Events reach only views listening when emit is called. Nothing is kept for a listener that
// subscribes later, and an event nobody listens to, setup-progress here, is dropped. The handler
// id 7 does not appear in the items.
TEST_F(Outbox, DeliversOnlyWhatIsEmittedWhileSomeoneListens) {
  EXPECT_TRUE(outbox.emit("setup-log", "\"before\""));
  EXPECT_TRUE(outbox.take().empty()) << "an event without a listener is lost";
  ASSERT_TRUE(outbox.listen(1, "setup-log", 7));
  outbox.emit("setup-log", "\"one\"");
  outbox.emit("setup-progress", "5");
  outbox.emit("setup-log", "{\"n\":[1,2]}");
  auto batch = take_for(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->document, "doc-a");
  EXPECT_EQ(json::value(batch->items), item(R"([[1,"setup-log","one"],[1,"setup-log",{"n":[1,2]}]])"));
  // take removes what it returns, so a second call finds nothing.
  EXPECT_TRUE(outbox.take().empty()) << "taken once";
}

// Without a target an event goes to every listening view. With a target it goes only to the view
// with that label, and an unknown label reaches no view.
TEST_F(Outbox, BroadcastsToEveryListeningViewOrToTheTarget) {
  outbox.listen(1, "tick", 1);
  outbox.listen(2, "tick", 1);
  outbox.emit("tick", "1");
  outbox.emit("tick", "2", "other");
  outbox.emit("tick", "3", "nowhere");
  auto all = outbox.take();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, 1u);
  EXPECT_EQ(json::value(parse_script(all[0].second).items), item(R"([[1,"tick",1]])"));
  EXPECT_EQ(all[1].first, 2u);
  EXPECT_EQ(json::value(parse_script(all[1].second).items), item(R"([[1,"tick",1],[1,"tick",2]])"));
}

// A view receives an event while at least one handler is registered. After handler 1 is removed,
// handler 2 remains, so event 1 arrives once. Removing handler 2 twice does no harm, and event 2
// then reaches no one.
TEST_F(Outbox, ListenersCountPerHandler) {
  outbox.listen(1, "e", 1);
  outbox.listen(1, "e", 2);
  outbox.unlisten(1, "e", 1);
  outbox.emit("e", "1");
  outbox.unlisten(1, "e", 2);
  outbox.unlisten(1, "e", 2);
  outbox.emit("e", "2");
  auto batch = take_for(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::value(batch->items), item(R"([[1,"e",1]])"));
}

// Answers and events share one queue per view, kept in call order.
TEST_F(Outbox, AnswersAndEventsKeepTheirOrder) {
  outbox.listen(1, "e", 1);
  outbox.emit("e", "1");
  outbox.resolve(1, gen1, 5, "{\"ok\":true}");
  outbox.emit("e", "2");
  outbox.reject(1, gen1, 6, "失败: \"x\"\n");
  // A resolve whose value is not JSON becomes a rejection with a fixed message, so the script
  // stays valid JSON.
  outbox.resolve(1, gen1, 7, "not json");
  auto batch = take_for(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::value(batch->items),
            item(R"([[1,"e",1],[0,5,true,{"ok":true}],[1,"e",2],[0,6,false,"失败: \"x\"\n"],)"
                 R"([0,7,false,"the command answered with a value that is not JSON"]])"));
}

// emit refuses bad names and payloads that are not JSON, including an empty payload and a string
// with an invalid byte. None of them queues anything.
TEST_F(Outbox, RefusesBadNamesAndPayloads) {
  outbox.listen(1, "ok", 1);
  EXPECT_FALSE(outbox.listen(1, "no spaces", 1));
  EXPECT_FALSE(outbox.listen(1, "", 1));
  EXPECT_FALSE(outbox.emit("no spaces", "1"));
  EXPECT_FALSE(outbox.emit("ok", "{bad"));
  EXPECT_FALSE(outbox.emit("ok", "\"\xff\""));
  EXPECT_FALSE(outbox.emit("ok", ""));
  EXPECT_TRUE(outbox.take().empty());
  for (const char* name : {"setup-task-progress", "a/b:c_d-9", "X"}) EXPECT_TRUE(outbox.listen(1, name, 2)) << name;
  for (const char* name : {"a b", "a.b", "中文", "a\"b"}) EXPECT_FALSE(outbox.listen(1, name, 2)) << name;
}

// The installer's emitters feed the outbox directly; a log line with bytes that are
// not UTF-8 (a tool's raw output) must still reach the page, with U+FFFD in their place.
TEST_F(Outbox, EveryEmittedTextArrivesWhateverItsBytes) {
  // An EventSink that passes each event straight to the outbox, so the installer's emitters can be
  // tested against it.
  struct ToOutbox final : vt::EventSink {
    explicit ToOutbox(vtfw::EventOutbox& o) : outbox(o) {}
    void emit_event(std::string_view name, std::string payload_json) override { outbox.emit(name, payload_json); }
    vtfw::EventOutbox& outbox;
  } sink(outbox);
  for (std::string_view name : {"setup-log", "setup-status", "setup-done"}) outbox.listen(1, name, 1);
  // Raw bytes in each emitter's text reach the page as U+FFFD. In the done payload the overlong
  // pair C0 80 becomes two replacements.
  vt::emit_setup_log(sink, "[dpkg] /tmp/\xff\xfe/a.deb 中");
  vt::emit_setup_status(sink, "\xE4\xB8");
  vt::emit_setup_done(sink, vt::DonePayload{false, "cp: \xC0\x80", std::nullopt, "deb"});
  auto batch = take_for(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::value(batch->items),
            item("[[1,\"setup-log\",\"[dpkg] /tmp/\xEF\xBF\xBD\xEF\xBF\xBD/a.deb 中\"],"
                 "[1,\"setup-status\",\"\xEF\xBF\xBD\"],"
                 "[1,\"setup-done\",{\"success\":false,\"error\":\"cp: \xEF\xBF\xBD\xEF\xBF\xBD\","
                 "\"install_path\":null,\"mode\":\"deb\"}]]"));
}

TEST_F(Outbox, ANewDocumentStartsAfresh) {
  outbox.listen(1, "e", 1);
  outbox.emit("e", "1");
  // Entering a document with the same name returns the same generation and keeps the view's
  // listeners.
  EXPECT_EQ(outbox.enter_document(1, "doc-a"), gen1) << "the same document keeps its state";
  std::uint64_t next = outbox.enter_document(1, "doc-c");
  EXPECT_NE(next, gen1);
  outbox.resolve(1, gen1, 3, "1");  // the old document asked
  // Under the new document, the old generation's answer, the event emitted before the switch and
  // the event to the old subscription are all dropped. Only the answer for the new generation
  // remains, and the batch names the new document.
  outbox.emit("e", "2");            // the new one has not subscribed
  outbox.resolve(1, next, 4, "2");
  auto batch = take_for(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->document, "doc-c");
  EXPECT_EQ(json::value(batch->items), item(R"([[0,4,true,2]])"));
}

// The callback fires once until the next take, however many items or views are added. After take,
// the next addition wakes again.
TEST_F(Outbox, WakesOncePerBatch) {
  outbox.listen(1, "e", 1);
  outbox.emit("e", "1");
  outbox.emit("e", "2");
  outbox.resolve(2, gen2, 1, "null");
  EXPECT_EQ(wakes, 1);
  outbox.take();
  outbox.emit("e", "3");
  EXPECT_EQ(wakes, 2);
  // Removing a view discards its pending items.
  outbox.remove_view(1);
  EXPECT_TRUE(outbox.take().empty()) << "a removed view's items go with it";
}

// Four threads each emit 20000 numbered payloads while the test drains the outbox at the same
// time. Each thread's numbers must arrive in order with none lost, 80000 in all.
TEST_F(Outbox, ManyThreadsLoseNothingAndKeepEachOrder) {
  outbox.listen(1, "t", 1);
  constexpr int THREADS = 4, EACH = 20000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([this, t, &finished] {
      for (int i = 0; i < EACH; ++i)
        outbox.emit("t", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
      ++finished;
    });
  std::vector<int> next(THREADS, 0);
  int received = 0;
  auto drain = [&] {
    for (auto& [id, script] : outbox.take()) {
      for (const auto& it : parse_script(script).items) {
        const auto& payload = it.as_array()[2].as_array();
        int t = static_cast<int>(payload[0].as_int64()), i = static_cast<int>(payload[1].as_int64());
        // next[t] is the index expected next from thread t, so a gap or a reordering fails here.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++received;
      }
    }
  };
  // Taken while the threads are still emitting, as the main loop does.
  while (finished < THREADS) drain();
  // After the join, one last drain collects what was emitted after the loop's final take.
  for (auto& th : threads) th.join();
  drain();
  EXPECT_EQ(received, THREADS * EACH);
}

// ---- responder ----

TEST_F(Outbox, ResponderAnswersOnceAndRejectsWhenDropped) {
  // A shared_ptr with a deleter that does nothing lets Responder states refer to the fixture's
  // outbox without owning it.
  auto shared = std::shared_ptr<vtfw::EventOutbox>(&outbox, [](vtfw::EventOutbox*) {});
  {
    // The state holds the outbox, view 1, its generation, call id 1 and the command name. Copies
    // of a Responder share that state, so the first answer from any copy wins and later resolve or
    // reject calls add nothing.
    vtfw::Responder r(std::make_shared<vtfw::Responder::State>(shared, 1, gen1, 1, "first"));
    vtfw::Responder copy = r;
    std::thread([copy] { copy.resolve("\"from a thread\""); }).join();
    r.resolve("\"again\"");
    r.reject("too late");
  }
  { vtfw::Responder dropped(std::make_shared<vtfw::Responder::State>(shared, 1, gen1, 2, "quiet")); }
  // A default Responder has no state, so its resolve queues nothing. The responder dropped just
  // before without answering has rejected with a text naming its command.
  vtfw::Responder().resolve("null");  // a default one answers nowhere
  auto batch = take_for(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(json::value(batch->items),
            item(R"([[0,1,true,"from a thread"],[0,2,false,"Command quiet ended without an answer"]])"));
}

}  // namespace
