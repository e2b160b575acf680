// The installation task and its engine, online against an in-process HTTPS server and
// offline from a packages folder, up to the privileged step (a stand-in pkexec on PATH).
#include "install_task.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "event_outline.hpp"
#include "deb_fixture.hpp"
#include "digest.hpp"
#include "folder_trust.hpp"
#include "https_test_server.hpp"
#include "other_user.hpp"
#include "logging.hpp"
#include "package_download.hpp"
#include "privileged_step.hpp"
#include "process.hpp"
#include "temp_home.hpp"

// This test's own online endpoint, set to the server's URL at run time.
namespace {
// Fixed buffer that holds the online manifest URL; SetUp copies each fixture's server URL into it,
// terminator included, so the URL seen through the pointer below changes without reassigning a
// const pointer.
char endpoint[256];
}
namespace vt {
// Holds the buffer's address, not a copy of its text, so reading through this constant always
// yields whatever SetUp last wrote there.
const char* const ONLINE_MANIFEST_URL = endpoint;
}

namespace vt {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::HookSink;
using test::outline;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

using test::digest_of;

// Formats a double in its shortest round-trip form; to_chars without a precision gives that, so 11
// * (60.0 / 11) comes out as "59.99999999999999" rather than "60", matching the exact progress
// payloads the offline test expects.
std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// One package of a test manifest; its file name is always id + ".deb", and modes defaults to just
// "deb" so most cases need not list it.
struct Package {
  std::string id;
  std::string content;
  std::vector<std::string> modes = {"deb"};
  std::string file() const { return id + ".deb"; }
};

// Builds the manifest text from the packages themselves: size is the content's byte count and
// sha256 is digest_of over the same content, so the bytes served online or placed offline always
// match their entry. The fixed version "3.1.4" reappears in every expected listing line.
std::string manifest_json(const std::string& base_url, const std::vector<Package>& packages) {
  json::array list;
  for (const auto& p : packages) {
    json::array modes;
    for (const auto& m : p.modes) modes.emplace_back(m);
    // Each package URL is the manifest's baseUrl followed by this file name; serve_online
    // registers exactly that path.
    list.push_back(json::object{{"id", p.id},
                                {"file", p.file()},
                                {"desc", p.id + " 包"},
                                {"size", p.content.size()},
                                {"sha256", digest_of(p.content)},
                                {"extract", false},
                                {"modes", modes}});
  }
  return json::serialize(json::object{{"version", "3.1.4"}, {"baseUrl", base_url}, {"packages", list}});
}

// MODE_LINE opens every deb run; OSTREE_LINE is expected before it only on a host where
// /run/ostree-booted exists, as phase_a checks.
const std::string MODE_LINE = "log [模式] deb（同机）：将安装 valtorine-gateway + valtorine-next";
const std::string OSTREE_LINE =
    "log [提示] 检测到 /run/ostree-booted（麤麟 V11 KARE 等），本 setup 会自动走 dpkg-deb -x 覆盖路径";

// Members are initialised in declaration order: server and tmp come first, so the environment
// entries and locations built from their URL, certificate and paths below can use them.
class EngineTest : public ::testing::Test {
 public:
  // Runs before each test body, after every member is built.
  void SetUp() override {
    const std::string url = server.url("/manifest.json");
    // The copy needs url.size() + 1 bytes for the terminator, so the URL must be strictly shorter
    // than the buffer.
    ASSERT_LT(url.size(), sizeof endpoint);
    std::memcpy(endpoint, url.c_str(), url.size() + 1);
    fs::create_directories(tmp / "tmp");
    fs::create_directories(where.program_dir.value());
    // By default the privileged step fails with status 1, so most runs end with
    // install_failure_text(1) right after the steps under test.
    fake_pkexec(1);
  }

  // pkexec as a stand-in that only exits with the status given.
  void fake_pkexec(int status) {
    // The script lands in tmp/bin, which the PATH member puts first, so it is found before any
    // system pkexec; its only behaviour is the exit status.
    write_text(tmp / "bin" / "pkexec", "#!/bin/sh\nexit " + std::to_string(status) + "\n", fs::perms(0755));
  }

  // Registers the manifest and one route per package. The manifest's baseUrl is this server's
  // /pkg/, so every package URL resolves here.
  void serve_online(const std::vector<Package>& packages) {
    const std::string manifest = manifest_json(server.url("/pkg/"), packages);
    server.get("/manifest.json", [this, manifest](const httplib::Request&, httplib::Response& res) {
      // Raising the flag inside the handler means cancellation happens while the manifest is being
      // fetched, before the engine has read the response.
      if (cancel_during_fetch) flag->store(true);
      res.set_content(manifest, "application/json");
    });
    // Each route captures its own copy of the content, so the handlers stay valid after the
    // caller's package list is gone.
    for (const auto& p : packages)
      server.get("/pkg/" + p.file(), [content = p.content](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
      });
  }

  // The packages folder beside the program and the manifest beside it.
  void place_offline(const std::vector<Package>& packages) {
    // The mere presence of a packages folder beside the program selects offline mode, as phase_a's
    // offline line shows.
    const fs::path prog = *where.program_dir;
    for (const auto& p : packages) write_text(prog / "packages" / p.file(), p.content);
    // The .invalid domain is reserved and never resolves, so an offline run that did reach for the
    // baseUrl could not reach any server.
    write_text(prog / "manifest.json", manifest_json("https://unused.invalid/", packages));
  }

  // Calls the engine directly with the fixture's sink; unlike install_task_with_locations it emits
  // no final error log or setup-done event, which lets tests compare the returned Result alone.
  Result<std::string> run() { return run_deb_install("deb", 18789, sink, flag, where); }

  // The lines of phase A up to progress 0.
  std::vector<std::string> phase_a(bool offline) const {
    // Phase A is the same for every deb run up to the first progress mark; only the online or
    // offline branch differs.
    std::vector<std::string> out;
    // Checks the host running the test, so expectations follow whatever machine runs them.
    if (fs::exists("/run/ostree-booted")) out.push_back(OSTREE_LINE);
    out.push_back(MODE_LINE);
    if (offline) {
      out.push_back("log [模式] 离线 deb 安装（检测到 packages/ 目录: " + (*where.program_dir / "packages").string() + "）");
      out.push_back("status 读取本地清单...");
    } else {
      out.push_back("log [模式] 在线 deb 安装");
      out.push_back("status 拉取在线清单...");
    }
    out.push_back("setup-progress 0");
    return out;
  }

  // Read only after a run; the sink keeps events until clear() is called.
  std::vector<std::string> progress_marks() const { return sink.payloads(EVENT_PROGRESS); }

  test::HttpsTestServer server;
  TempDir tmp;
  // With SSL_CERT_FILE pointing at the server's certificate and SSL_CERT_DIR unset, OpenSSL
  // verifies the in-process server against that certificate alone.
  ScopedEnv trust{"SSL_CERT_FILE", server.cert_file().string()};
  ScopedEnv no_cert_dir{"SSL_CERT_DIR", std::nullopt};
  // HOME and XDG_CACHE_HOME live under tmp, so the cache resolves to cache_dir below and icons
  // land under tmp/home.
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (tmp / "cache").string()};
  // With XDG_DATA_HOME unset, user data goes under HOME/.local/share, where the icon tests read.
  ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  // Run folders and private caches are made under tmp/tmp, which several tests inspect and expect
  // empty or with one entry.
  ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").string()};
  // tmp/bin goes first; if PATH is unset a minimal /usr/bin:/bin follows so the shell scripts can
  // still run.
  ScopedEnv path{"PATH", (tmp / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  EngineLocations where{.program_dir = tmp / "prog", .launcher = tmp / "opt" / "launcher", .templates_root = tmp / "root"};
  HookSink sink;
  // A single shared atomic; test hooks, server handlers and the engine all see the same object, so
  // storing true anywhere cancels the run.
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  fs::path cache_dir = tmp / "cache" / "valtorine-setup";
  bool cancel_during_fetch = false;  // the online manifest's handler sets the flag
};

// Each mode differs from "deb" only by case, emptiness or a trailing space, so the test pins that
// the comparison is exact. The task must emit exactly an error log and a failed setup-done echoing
// the mode, with no install path.
TEST_F(EngineTest, UnsupportedModeEndsTheTaskBeforeAnyOtherEvent) {
  for (const std::string mode : {"rpm", "DEB", "", "deb "}) {
    SCOPED_TRACE(mode);
    auto app = std::make_shared<HookSink>();
    // A fresh sink per mode keeps the events of one mode apart from the others.
    install_task_with_locations(app, mode, 18789, flag, where);
    const std::string error = "不支持的安装模式: " + mode;
    const std::vector<std::string> expected = {
        "log [错误] " + error,
        "setup-done " + to_json(DonePayload{.success = false, .error = error, .install_path = std::nullopt, .mode = mode}),
    };
    EXPECT_EQ(outline(*app), expected);

    // The engine refuses such a mode itself, silently.
    HookSink quiet;
    // The engine refuses with a text of its own and emits nothing, so the task's two events come
    // from the task alone.
    EXPECT_EQ(run_deb_install(mode, 18789, quiet, flag, where), fail("run_deb_install 不支持模式: " + mode));
    EXPECT_TRUE(quiet.events().empty());
  }
  // No mode, valid or not, reached the network here.
  EXPECT_TRUE(server.requests().empty());
}

// Sizes 1,572,864, 700,000 and 512 bytes: the total of 2,273,376 bytes is 2.17 MB, 700,000 bytes
// shows as 684 KB and 512 bytes as 0 KB.
TEST_F(EngineTest, OnlineRunOfThreePackagesUpToThePrivilegedStep) {
  const std::vector<Package> packages = {{"gateway", std::string(3 * 1024 * 1024 / 2, 'g')},
                                         {"next", std::string(700000, 'n')},
                                         {"tiny", std::string(512, 't')}};
  serve_online(packages);
  auto app = std::make_shared<HookSink>();
  install_task_with_locations(app, "deb", 18789, flag, where);

  std::vector<std::string> expected = phase_a(false);
  // The listing line gives the manifest version, the number of packages and their total size.
  expected.push_back("log [清单] version=3.1.4  共 3 个 deb 包  合计 2.17 MB");
  // The outline lines expected between each package's status line and its sha256 line; the 1.5 MB
  // package yields two verify entries, the smaller ones one each.
  const std::vector<std::pair<std::string, std::vector<std::string>>> blocks = {
      {"gateway", {"log ── [1/3] gateway (1.50 MB) ──", "download…", "verify", "verify"}},
      {"next", {"log ── [2/3] next (684 KB) ──", "download…", "verify"}},
      {"tiny", {"log ── [3/3] tiny (0 KB) ──", "download…", "verify"}},
  };
  // The download phase spans 0 to 60, split evenly: 20 per package for three packages.
  const std::string marks[] = {"20", "40", "60"};
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const auto& p = packages[i];
    expected.push_back("start " + p.id);
    expected.push_back("status [" + std::to_string(i + 1) + "/3] 下载 " + p.id + " 包");
    for (const auto& line : blocks[i].second) expected.push_back(line);
    // Only the first 16 hex digits of the digest appear in the log.
    expected.push_back("log   [校验] sha256 通过 " + digest_of(p.content).substr(0, 16) + "…");
    expected.push_back("done " + p.id);
    expected.push_back("setup-progress " + marks[i]);
  }
  expected.push_back("status 准备安装…");
  expected.push_back("setup-progress 65");

  const auto got = outline(*app);
  // Only the prefix is compared; what follows 65 comes from the privileged step, checked
  // separately below.
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);

  // The stand-in pkexec failed: the task reports that and nothing after it.
  const std::string error = install_failure_text(1);
  // With pkexec exiting 1, the last two events are the error log and a failed setup-done.
  EXPECT_EQ(got[got.size() - 2], "log [错误] " + error);
  EXPECT_EQ(got.back(), "setup-done " + to_json(DonePayload{.success = false,
                                                            .error = error,
                                                            .install_path = std::nullopt,
                                                            .mode = "deb"}));
  EXPECT_EQ(app->payloads(EVENT_DONE).size(), 1u);
  // One done event and the marks 0, 20, 40, 60, 65 in order, with no mark repeated.
  EXPECT_EQ(app->payloads(EVENT_PROGRESS), (std::vector<std::string>{"0", "20", "40", "60", "65"}));
  // Downloaded packages stay in the cache even though the run failed.
  for (const auto& p : packages) EXPECT_EQ(test::read_text(cache_dir / p.file()), p.content);
}

// pkexec exits 0 and the launcher exists and is executable, so the run completes and reports the
// install root.
TEST_F(EngineTest, SuccessfulRunEndsWithTheInstallRoot) {
  serve_online({{"gateway", "gateway bytes"}});
  fake_pkexec(0);
  write_text(where.launcher, "#!/bin/sh\n", fs::perms(0755));
  // NO_COLOR and an unset log filter make log::init write plain lines at the default level, so the
  // INFO line can be found in the captured stderr.
  ScopedEnv no_colour{"NO_COLOR", "1"};
  ScopedEnv filter{log::FILTER_VARIABLE, std::nullopt};
  // Initialised after the environment is set so the settings above take effect.
  log::init();

  auto app = std::make_shared<HookSink>();
  testing::internal::CaptureStderr();
  install_task_with_locations(app, "deb", 18789, flag, where);
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  const auto got = outline(*app);
  ASSERT_GE(got.size(), 3u);
  const std::vector<std::string> tail(got.end() - 3, got.end());
  const std::vector<std::string> expected = {
      "setup-progress 100",
      "status ✓ deb 安装完成！",
      R"(setup-done {"success":true,"error":null,"install_path":"/opt/valtorine-gateway","mode":"deb"})",
  };
  EXPECT_EQ(tail, expected);
  // With one package the download phase jumps straight to 60; 92 and 100 come after the privileged
  // step.
  EXPECT_EQ(app->payloads(EVENT_PROGRESS), (std::vector<std::string>{"0", "60", "65", "92", "100"}));
  for (const auto& line : got) EXPECT_FALSE(line.starts_with("log [错误]")) << line;
  // The diagnostic line gives the package count, 1 here, and the install root.
  EXPECT_NE(diagnostics.find(" INFO valtorine_setup: Setup (deb) 完成: 1 → /opt/valtorine-gateway\n"),
            std::string::npos)
      << diagnostics;
}

// Sizes 100 to 110 bytes, filled with 'a' to 'k': 1,155 bytes in all, listed as 1 KB.
TEST_F(EngineTest, OfflineRunOfElevenPackagesNeverTouchesTheNetwork) {
  std::vector<Package> packages;
  // Each package has a distinct size and filler byte, so a mix-up between files would show in the
  // cache comparison.
  for (int i = 0; i < 11; ++i) packages.push_back({"p" + std::to_string(i), std::string(100 + i, 'a' + i)});
  place_offline(packages);

  auto result = run();
  EXPECT_EQ(result, fail(install_failure_text(1)));
  const auto got = outline(sink);
  const auto a = phase_a(true);
  ASSERT_GE(got.size(), a.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(a.size())), a);

  std::vector<std::string> marks = {"0"};
  // Mark i is (i + 1) * (60 / 11) computed in doubles; the eleventh is not exactly 60.
  for (int i = 0; i < 11; ++i) marks.push_back(shortest((i + 1) * (60.0 / 11)));
  marks.push_back("65");
  EXPECT_EQ(progress_marks(), marks);
  // Index 11 is the eleventh package's mark, since index 0 is the initial "0".
  EXPECT_EQ(progress_marks()[11], "59.99999999999999");
  // Phase A ends with a status and a progress entry that are not log lines, so among the log texts
  // the listing sits at a.size() - 2.
  EXPECT_EQ(test::texts(sink).at(a.size() - 2),
            "[清单] version=3.1.4  共 11 个 deb 包  合计 1 KB");
  // An offline run makes no request at all, not even for the manifest.
  EXPECT_TRUE(server.requests().empty());
  for (const auto& p : packages) EXPECT_EQ(test::read_text(cache_dir / p.file()), p.content);
}

// Only a folder named packages selects offline mode; a regular file of that name leaves the run
// online.
TEST_F(EngineTest, RegularFileNamedPackagesMeansOnline) {
  write_text(*where.program_dir / "packages", "not a folder");
  // The local manifest is a valid empty object, so had it been read the run would have gone
  // offline or failed differently.
  write_text(*where.program_dir / "manifest.json", "{}");
  serve_online({{"gateway", "x"}});
  EXPECT_EQ(run(), fail(install_failure_text(1)));
  // Exactly one manifest fetch shows the run went online.
  EXPECT_EQ(server.hits("/manifest.json"), 1u);
  const auto got = outline(sink);
  const auto a = phase_a(false);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(a.size())), a);
}

// One early failure: prepare sets up the fixture, then the run must end with error and nothing
// beyond phase A and, if manifest_line is true, the listing. A plain function pointer is enough
// because every prepare lambda captures nothing.
struct EarlyFailure {
  const char* name;
  // Receives the fixture itself, so it can reach server, tmp and where.
  void (*prepare)(EngineTest&);
  bool offline;
  const char* error;    // the whole text, or its beginning for a text of another module
  bool manifest_line;  // whether the "[清单]" line comes before the failure
  // False for texts that begin with this module's prefix but end with another module's wording,
  // compared by prefix only.
  bool whole = true;
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const EarlyFailure& f, std::ostream* os) { *os << f.name; }

class EarlyFailureTest : public EngineTest, public testing::WithParamInterface<EarlyFailure> {};

// The whole outline must equal the expected lines, so any event after the failure fails the test.
TEST_P(EarlyFailureTest, EndsTheRunWithItsErrorAndNothingElse) {
  const EarlyFailure& c = GetParam();
  c.prepare(*this);
  auto result = run();
  ASSERT_FALSE(result);
  // Exact text when whole is set, otherwise a prefix check that prints the full error on failure.
  if (c.whole) EXPECT_EQ(result.error(), c.error);
  else EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  std::vector<std::string> expected = phase_a(c.offline);
  // The total of one 1-byte package shows as 0 KB.
  if (c.manifest_line) expected.push_back("log [清单] version=3.1.4  共 1 个 deb 包  合计 0 KB");
  EXPECT_EQ(outline(sink), expected);
}

// The NoPackageForTheMode case lists "rpm", "DEB" and " deb": none equals "deb" exactly, so no
// package qualifies.
INSTANTIATE_TEST_SUITE_P(
    Engine, EarlyFailureTest,
    testing::Values(
        EarlyFailure{"ManifestMissingOnline",
                     [](EngineTest& t) {
                       // A 404 on the manifest stops the run before the listing.
                       t.server.get("/manifest.json",
                                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
                     },
                     false, "manifest HTTP 404 Not Found", false},
        EarlyFailure{"LocalManifestUnreadable",
                     [](EngineTest& t) {
                       t.place_offline({{"a", "1"}});
                       // Overwrites the manifest place_offline wrote with truncated JSON, so the
                       // parse fails after the packages folder has chosen offline mode.
                       write_text(*t.where.program_dir / "manifest.json", "{\"version\":");
                     },
                     true, "解析本地 manifest 失败: ", false, false},
        EarlyFailure{"NoPackageForTheMode",
                     [](EngineTest& t) { t.place_offline({{"a", "1", {"rpm"}}, {"b", "2", {"DEB", " deb"}}}); },
                     true, "manifest 中未提供适用于 deb 模式的包（请检查 manifest.json packages[].modes）", false},
        EarlyFailure{"CacheFolderCannotBeMade",
                     [](EngineTest& t) {
                       t.place_offline({{"a", "1"}});
                       // A regular file where the cache base should be makes creating the cache
                       // folder fail with ENOTDIR; the listing comes first, so the cache is made
                       // only after the manifest is listed.
                       write_text(t.tmp / "cache", "a file where the cache base should be");
                     },
                     true, "创建缓存目录失败: Not a directory (os error 20)", true},
        EarlyFailure{"CancelledWhileTheManifestWasFetched",
                     [](EngineTest& t) {
                       // The fetch runs to its end; the first package's step sees the flag.
                       t.cancel_during_fetch = true;
                       // The fetch still completes and the listing is emitted; the flag is only
                       // checked when the first package starts.
                       t.serve_online({{"a", "1"}});
                     },
                     false, "用户已取消", true}),
    [](const testing::TestParamInfo<EarlyFailure>& info) { return std::string(info.param.name); });

// Cancelling once every package is done must stop the run before any run folder is made or any
// file is copied.
TEST_F(EngineTest, CancelAfterTheLastPackageStopsBeforeTheCopies) {
  serve_online({{"a", "first"}, {"b", "second"}});
  // Fires on the task-done event whose payload names "b", the second and last package, so both
  // downloads finish first.
  sink.hook = [&](std::string_view name, const std::string& payload) {
    if (name == EVENT_TASK_DONE && payload.find("\"b\"") != std::string::npos) flag->store(true);
  };
  EXPECT_EQ(run(), fail("用户已取消"));
  // The last event is the end of the download phase; nothing of the install phase follows.
  EXPECT_EQ(outline(sink).back(), "setup-progress 60");
  // TMPDIR stays empty, so no run folder was made.
  EXPECT_TRUE(fs::is_empty(tmp / "tmp"));  // no run folder was made
}

TEST_F(EngineTest, CancelDuringAStalledDownloadEndsTheTask) {
  const std::string content(200000, 's');
  // Registered first, so that it wins over the plain route of serve_online.
  server.get("/pkg/s.deb", [this, content](const httplib::Request&, httplib::Response& res) {
    // The body is streamed in pieces: the first call sends 1,000 bytes, and any later call stalls
    // the server and returns false, so the download never completes.
    res.set_content_provider(content.size(), "application/octet-stream",
                             [this, content](std::size_t offset, std::size_t, httplib::DataSink& out) {
                               // Any later call has a non-zero offset once the first 1,000 bytes
                               // were taken.
                               if (offset > 0) {
                                 server.stall();
                                 return false;
                               }
                               // Sends the first 1,000 bytes, enough for the client to report
                               // progress.
                               out.write(content.data(), 1000);
                               return true;
                             });
  });
  // Registers the manifest and a plain /pkg/s.deb route, which the streaming route above takes
  // precedence over.
  serve_online({{"s", content}});
  auto app = std::make_shared<HookSink>();
  // The first download progress event raises the flag, so cancellation arrives while the transfer
  // is stalled.
  app->hook = [&](std::string_view name, const std::string&) {
    if (name == EVENT_TASK_PROGRESS) flag->store(true);
  };
  install_task_with_locations(app, "deb", 18789, flag, where);
  const auto got = outline(*app);
  const std::string error = "下载 s.deb 失败: 已取消";
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "log [错误] " + error);
  EXPECT_EQ(got.back(), "setup-done " + to_json(DonePayload{.success = false,
                                                            .error = error,
                                                            .install_path = std::nullopt,
                                                            .mode = "deb"}));
  // The partial download is not left in the cache.
  EXPECT_FALSE(fs::exists(cache_dir / "s.deb"));
}

// The cache base as a shared temporary folder, where anyone may have made the cache
// folder first: one that is not the user's own is left alone for a fresh private one.
// The cache is kept wherever it is the user's own; only a folder or link that another
// user owns, at its place or above it, sends the run to a private folder of its own,
// which goes when the run ends.
TEST_F(EngineTest, CacheFolderIsKeptUnlessAnotherUserOwnsIt) {
  // Making files as another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder as another user needs root";
  const uid_t other = test::unused_uid();
  const std::string uid = "（uid " + std::to_string(other) + "）";
  const fs::path shared = tmp / "shared";
  // tmp must be traversable by the other user, who makes folders inside it.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::create_directories(shared);
  // Sticky and writable by everyone, so either user may create entries there, as in a shared
  // temporary folder.
  fs::permissions(shared, fs::perms(01777));
  const Package pkg{"a", "package bytes"};
  place_offline({pkg});
  // Runs a command as the other user and fails the case unless it succeeds, printing its stderr or
  // the reason it could not run.
  auto as_other = [&](std::vector<std::string> argv) {
    auto ran = test::run_as(other, argv);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
  };
  // Makes a folder of the current user and sets its exact mode with chmod, which the umask does
  // not affect.
  auto mkdir_mine = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };

  // Kept: the cache is used where it is; Fallback: a private folder replaces it; Error: the run
  // fails right after the listing.
  enum Outcome { Kept, Fallback, Error };
  // folder names the real cache folder when dir is reached through a link; umask is applied only
  // around the run.
  struct Case {
    std::string name;
    fs::path base;  // XDG_CACHE_HOME
    std::function<void(const fs::path& dir)> prepare;
    Outcome outcome;
    std::string why;          // Fallback: the reason; Error: the error
    fs::path folder = {};     // Kept through a link: the folder that holds the cache
    mode_t umask = 0;
  };
  // Kept cases cover links and folders of the user's own, including ones writable by others.
  // Fallback cases cover anything another user owns at the cache path, above it or along a link.
  // Error cases cover non-folders of the user's own in its place.
  const std::vector<Case> cases = {
      {"missing: made 0700 even with umask 0", shared, [](const fs::path&) {}, Kept, ""},
      {"missing: made 0700 even with umask 0277", shared, [](const fs::path&) {}, Kept, "", {}, 0277},
      {"the user's own, group-writable (umask 002)", shared, [&](const fs::path& d) { mkdir_mine(d, 0775); }, Kept, ""},
      {"the user's own, writable by everyone", shared, [&](const fs::path& d) { mkdir_mine(d, 0777); }, Kept, ""},
      {"under a group-writable folder of the user's own", shared / "home-002" / ".cache",
       [&](const fs::path&) { mkdir_mine(shared / "home-002", 0775); mkdir_mine(shared / "home-002" / ".cache", 0775); },
       Kept, ""},
      {"a link of the user's to a folder of the user's", shared,
       [&](const fs::path& d) {
         // Both link cases resolve to tmp/aim, outside the shared folder.
         mkdir_mine(tmp / "aim", 0755);
         fs::create_directory_symlink(tmp / "aim", d);
       },
       Kept, "", tmp / "aim"},
      {"a relative link of the user's to a folder of the user's", shared,
       [&](const fs::path& d) {
         mkdir_mine(tmp / "aim", 0755);
         fs::create_directory_symlink("../aim", d);
       },
       Kept, "", tmp / "aim"},
      {"missing, under a link of the user's to a folder of the user's", shared / "mine" / "cache",
       [&](const fs::path&) {
         mkdir_mine(tmp / "aim", 0755);
         fs::create_directory_symlink(tmp / "aim", shared / "mine");
       },
       Kept, ""},
      {"made by another user", shared, [&](const fs::path& d) { as_other({"/bin/mkdir", "-m", "0755", d.string()}); },
       Fallback, "属于其他用户" + uid},
      {"made by another user, with umask 0277", shared,
       [&](const fs::path& d) { as_other({"/bin/mkdir", "-m", "0777", d.string()}); }, Fallback, "属于其他用户" + uid, {},
       0277},
      {"a link of another user's", shared,
       [&](const fs::path& d) {
         mkdir_mine(tmp / "aim", 0755);
         as_other({"/bin/ln", "-s", (tmp / "aim").string(), d.string()});
       },
       Fallback, "是其他用户" + uid + "的符号链接"},
      {"a link of the user's to another user's folder", shared,
       [&](const fs::path& d) {
         as_other({"/bin/mkdir", "-m", "0755", (shared / "their-aim").string()});
         fs::create_directory_symlink(shared / "their-aim", d);
       },
       Fallback, "指向其他用户" + uid + "的目录"},
      {"under a folder of another user", shared / "theirs" / "cache",
       [&](const fs::path&) { as_other({"/bin/mkdir", "-m", "0777", (shared / "theirs").string()}); }, Fallback,
       (shared / "theirs").string() + " 属于其他用户" + uid},
      // That user may rename the folder above the target, and so the cache, at will.
      {"a link of the user's to a folder inside another user's folder", shared,
       [&](const fs::path& d) {
         as_other({"/bin/mkdir", "-m", "0777", (shared / "theirs").string()});
         mkdir_mine(shared / "theirs" / "aim", 0755);
         fs::create_directory_symlink(shared / "theirs" / "aim", d);
       },
       Fallback, (shared / "theirs").string() + " 属于其他用户" + uid},
      {"a link of the user's through another user's link to the user's folder", shared,
       [&](const fs::path& d) {
         mkdir_mine(tmp / "aim", 0755);
         as_other({"/bin/ln", "-s", (tmp / "aim").string(), (shared / "their-link").string()});
         fs::create_directory_symlink(shared / "their-link", d);
       },
       Fallback, (shared / "their-link").string() + " 属于其他用户" + uid},
      // Whatever another user leaves in a shared folder must not block every installation.
      {"a file of another user's in its place", shared,
       [&](const fs::path& d) { as_other({"/bin/sh", "-c", "echo theirs > \"$1\"", "sh", d.string()}); }, Fallback,
       "属于其他用户" + uid},
      {"a fifo of another user's in its place", shared,
       [&](const fs::path& d) { as_other({"/usr/bin/mkfifo", d.string()}); }, Fallback, "属于其他用户" + uid},
      {"a file in its place", shared, [](const fs::path& d) { write_text(d, "not a folder"); }, Error,
       "创建缓存目录失败: " + os_error_text(EEXIST)},
      {"a fifo of the user's in its place", shared, [](const fs::path& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0644), 0); },
       Error, "创建缓存目录失败: " + os_error_text(EEXIST)},
      {"a link of the user's to nothing", shared,
       [&](const fs::path& d) { fs::create_symlink(tmp / "nothing", d); }, Error,
       "创建缓存目录失败: " + os_error_text(EEXIST)},
  };
  // Every case starts from an empty shared folder and no tmp/aim, so no case sees another's
  // leftovers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(shared)) fs::remove_all(e.path());
    std::error_code ec;
    fs::remove_all(tmp / "aim", ec);
    // Each case sets its own cache base, restored when this scope ends.
    ScopedEnv base{"XDG_CACHE_HOME", c.base.string()};
    const fs::path dir = c.base / "valtorine-setup";
    // prepare gets the cache folder path the engine will use, base plus "valtorine-setup".
    c.prepare(dir);
    sink.clear();
    // What the run's cache looks like while the run still has it.
    std::optional<fs::path> private_cache;
    std::optional<mode_t> cache_mode;
    std::string cached;
    // The private folder goes when the run ends, so its path, mode and content are recorded on the
    // first task-done event, while the run still holds it.
    sink.hook = [&](std::string_view name, const std::string&) {
      if (name != EVENT_TASK_DONE) return;
      for (const auto& e : fs::directory_iterator(tmp / "tmp"))
        if (e.path().filename().string().starts_with("valtorine-setup-cache-")) private_cache = e.path();
      // The cache actually used: the private folder if one was made, else the link target if
      // given, else dir.
      const fs::path used = private_cache.value_or(c.folder.empty() ? dir : c.folder);
      struct stat st{};
      // Only permission bits, including setuid, setgid and sticky, are compared.
      if (::stat(used.c_str(), &st) == 0) cache_mode = st.st_mode & 07777;
      cached = test::read_text(used / pkg.file());
    };
    // The umask is set only around the run and restored right after, so it affects no other case.
    const mode_t umask_before = ::umask(c.umask);
    const auto result = run();
    ::umask(umask_before);
    // Cleared so the hook, which refers to this iteration's locals, is not called after they are
    // gone.
    sink.hook = nullptr;

    const auto lines = test::texts(sink);
    const auto listed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[清单]"); });
    ASSERT_NE(listed, lines.end());
    // An error case must end the run immediately after the listing.
    if (c.outcome == Error) {
      EXPECT_EQ(result, fail(c.why));
      EXPECT_EQ(listed + 1, lines.end()) << "nothing after the listing";
      continue;
    }
    // Every non-error case gets as far as pkexec, which exits 1.
    EXPECT_EQ(result, fail(install_failure_text(1))) << (result ? *result : result.error());
    if (listed + 1 == lines.end()) {
      ADD_FAILURE() << "the run stopped after the listing";
      continue;
    }
    const std::string& next = *(listed + 1);
    EXPECT_EQ(cached, pkg.content);
    // The cache in use is always 0700, whatever the umask or the mode the folder had before.
    EXPECT_EQ(cache_mode, 0700u);
    if (c.outcome == Fallback) {
      // The fallback line names the refused path, the reason in full-width brackets and then the
      // private folder's path.
      const std::string head = "[缓存] 缓存目录 " + dir.string() + " 不可用（" + c.why + "），改用私有目录 ";
      if (!next.starts_with(head)) {
        ADD_FAILURE() << next;
        continue;
      }
      ASSERT_TRUE(private_cache);
      EXPECT_EQ(next.substr(head.size()), private_cache->string());
      // Nothing was put where another user has a say, and the private folder went with the run.
      EXPECT_FALSE(fs::exists(dir / pkg.file()));
      EXPECT_FALSE(fs::exists(*private_cache));
    } else {
      // A kept cache produces no fallback line: the first package block follows the listing
      // directly.
      EXPECT_TRUE(next.starts_with("── [1/1] a ")) << next;
      EXPECT_FALSE(private_cache) << *private_cache;
      // Kept for the next run.
      EXPECT_EQ(test::read_text(dir / pkg.file()), pkg.content);
    }
  }
}

// Another user who makes a missing folder on the way to the cache just before the
// installer would: the cache never ends up in that user's folder.
TEST(CacheFolder, FolderAnotherUserMakesOnTheWayIsNeverUsed) {
  // Making folders as another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder as another user needs root";
  const uid_t other = test::unused_uid();
  const std::string uid = "（uid " + std::to_string(other) + "）";
  TempDir tmp;
  // tmp must be traversable and shared writable by everyone so the other user can make folders
  // there.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::create_directories(tmp / "tmp");
  ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").string()};
  struct Case {
    std::string name;
    fs::path theirs;  // the missing folder the other user makes
    fs::path wanted;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the cache base", shared / "base", shared / "base" / "valtorine-setup",
       (shared / "base").string() + " 属于其他用户" + uid},
      {"a folder above the cache base", shared / "up", shared / "up" / "base" / "valtorine-setup",
       (shared / "up").string() + " 属于其他用户" + uid},
      {"the cache folder itself", shared / "valtorine-setup", shared / "valtorine-setup", "属于其他用户" + uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = false;
    // claim_cache_folder calls this hook; the made guard lets the other user's mkdir happen once
    // per case, even if the hook is called again.
    auto get_there_first = [&] {
      if (made) return;
      made = true;
      auto ran = test::run_as(other, {"/bin/mkdir", "-m", "0777", c.theirs.string()});
      ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    };
    {
      // The hook makes a missing folder on the way as another user before the claim completes; the
      // claim must then pass over the wanted path for a private folder.
      auto cache = claim_cache_folder(c.wanted, get_there_first);
      ASSERT_TRUE(cache) << cache.error();
      EXPECT_TRUE(made);
      // For a folder above the cache, the reason names that folder's path; for the cache folder
      // itself, only the owner's uid.
      EXPECT_EQ(cache->passed_over, c.why);
      // The private folder is made directly under TMPDIR, compared by canonical path.
      EXPECT_EQ(cache->dir.parent_path(), fs::canonical(tmp / "tmp"));
      EXPECT_EQ(test::mode_of(cache->dir), 0700u);
    }
    // Nothing of the user's was made inside the other user's folder.
    EXPECT_TRUE(fs::is_empty(c.theirs));
    // Leaving the scope destroyed the claim, and with it the private folder.
    EXPECT_TRUE(fs::is_empty(tmp / "tmp")) << "the private folder goes with its owner";
    fs::remove_all(c.theirs);
  }
}

// A cache folder that the user's umask 002 made group-writable is the user's all the
// same: a second run finds its package there and downloads nothing.
TEST_F(EngineTest, GroupWritableCacheOfTheUsersOwnIsReused) {
  // 4,096 bytes are listed as 4 KB in the cache hit line.
  const Package pkg{"gateway", std::string(4096, 'g')};
  serve_online({pkg});
  fs::create_directories(cache_dir);
  // 0775, as a umask of 002 would leave it.
  fs::permissions(cache_dir, fs::perms(0775));
  write_text(cache_dir / pkg.file(), pkg.content);
  // Two rounds: the first finds the pre-placed file in a group-writable folder, the second finds
  // it after the first round set the mode.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    sink.clear();
    EXPECT_EQ(run(), fail(install_failure_text(1)));
    const auto lines = test::texts(sink);
    // A hit line for the package, with no fallback line and no download, in both rounds.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  [缓存] 命中 " + pkg.file() + " (4 KB)"), lines.end());
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("[缓存] 缓存目录")) << l;
    EXPECT_EQ(server.hits("/pkg/" + pkg.file()), 0u);
    // The first run narrowed the folder to 0700, and the second kept it.
    EXPECT_EQ(test::mode_of(cache_dir), 0700u);
  }
}

// A swap in the cache between the verification and the copy into the run folder:
// the copy is checked again, so root never gets the other bytes.
TEST_F(EngineTest, CacheFileSwappedAfterVerificationNeverReachesTheScript) {
  // The swap happens after verification, so the copy into the run folder must catch it.
  const Package pkg{"a", "verified bytes"};
  const std::string other = "someone else's";
  place_offline({pkg});
  // The other bytes are kept outside the cache, for a rename or a link to reach.
  write_text(tmp / "elsewhere" / "other.deb", other);
  const fs::path cached = cache_dir / pkg.file();
  struct Case {
    std::string name;
    std::function<void()> swap;
    std::string cause;
  };
  // A rename of other bytes over the file is caught by hashing the copy again; a symbolic link in
  // its place fails with ELOOP, the error an open that refuses to follow a final link reports.
  const std::vector<Case> cases = {
      {"other bytes renamed over it",
       [&] {
         write_text(tmp / "elsewhere" / "swap.deb", other);
         fs::rename(tmp / "elsewhere" / "swap.deb", cached);
       },
       "副本的 sha256 与清单不一致（清单: " + digest_of(pkg.content) + "，副本: " + digest_of(other) + "）"},
      {"a link to other bytes",
       [&] {
         fs::remove(cached);
         fs::create_symlink(tmp / "elsewhere" / "other.deb", cached);
       },
       os_error_text(ELOOP)},
  };
  // Each case starts with an empty TMPDIR and no cached file, so exactly one run folder can be
  // counted afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(tmp / "tmp")) fs::remove_all(e.path());
    std::error_code ec;
    fs::remove(cached, ec);
    sink.clear();
    // The task-done event follows the package's verification, so the swap happens between the
    // check and the copy.
    sink.hook = [&](std::string_view name, const std::string&) {
      if (name == EVENT_TASK_DONE) c.swap();
    };
    // The error names the cache file and the cause of the failed copy.
    EXPECT_EQ(run(), fail("复制 deb 到 /tmp 失败: " + cached.string() + " -> " + c.cause));
    sink.hook = nullptr;
    std::vector<fs::path> run_dirs;
    for (const auto& e : fs::directory_iterator(tmp / "tmp")) run_dirs.push_back(e.path());
    // One run folder was made, and it is left empty: no copy and no script.
    ASSERT_EQ(run_dirs.size(), 1u);
    // No copy of other bytes and no script stay in the run folder.
    EXPECT_TRUE(fs::is_empty(run_dirs[0]));
    for (const auto& line : test::texts(sink)) EXPECT_FALSE(line.starts_with("  [脚本]")) << line;
  }
}

// Whoever can write the cache swaps the package once root has installed the verified
// copy: the user's icons still come from the bytes that were verified.
TEST_F(EngineTest, IconsComeFromTheVerifiedPackageNotTheCache) {
  // The same icon path is in both packages, with different bytes, so the installed icon shows
  // which package it came from.
  const std::string icon = "usr/share/icons/hicolor/48x48/apps/valtorine.png";
  // make_deb builds a real package; its bytes become the manifest entry, so only verified_deb
  // passes verification.
  const fs::path verified_deb = test::make_deb(tmp / "debs", "vt-verified", {{icon, "verified icon"}});
  const fs::path other_deb = test::make_deb(tmp / "debs", "vt-other", {{icon, "other icon"}});
  const Package pkg{"a", test::read_text(verified_deb)};
  place_offline({pkg});
  // pkexec overwrites the cached package with the other one and succeeds, so any icon read from
  // the cache afterwards would be "other icon".
  write_text(tmp / "bin" / "pkexec",
             "#!/bin/sh\ncp " + shell_quote(other_deb.string()) + " " + shell_quote((cache_dir / pkg.file()).string()) +
                 "\nexit 0\n",
             fs::perms(0755));
  write_text(where.launcher, "#!/bin/sh\n", fs::perms(0755));

  // The run reports INSTALL_ROOT even though the cache was swapped.
  ASSERT_EQ(run(), Result<std::string>(std::string(INSTALL_ROOT)));
  EXPECT_EQ(test::read_text(cache_dir / pkg.file()), test::read_text(other_deb)) << "the swap took place";
  // The icon comes from the verified bytes.
  EXPECT_EQ(test::read_text(tmp / "home/.local/share/icons/hicolor/48x48/apps/valtorine.png"), "verified icon");
}

// The user's own bundle and the installed tree may hold links anywhere on the source
// side: a bundle copied with cp -s, packages/ itself a link, relative chains, linked
// templates, canvas page and icons. Each is followed to its file, while a link and a
// read-only file at the destinations are replaced; a copy cut short leaves nothing.
TEST_F(EngineTest, LinksOnTheSourceSideAreFollowedToTheirFiles) {
  // Within the package, the 48x48 icon is a relative link to the 256x256 one, so both icons must
  // end up as the same bytes.
  const std::string H = "usr/share/icons/hicolor/";
  // The last argument lists links inside the package, given as target text relative to the link's
  // own folder.
  const fs::path deb = test::make_deb(tmp / "debs", "vt-linked", {{H + "256x256/apps/valtorine.png", "big icon"}},
                                      {{H + "48x48/apps/valtorine.png", "../../256x256/apps/valtorine.png"}});
  const Package pkg{"a", test::read_text(deb)};
  // store holds the real files, bundle holds only links to them, real holds the template sources,
  // and cfg is the user's config folder under HOME.
  const fs::path prog = *where.program_dir, store = tmp / "store", bundle = tmp / "bundle", real = tmp / "real";
  const fs::path root = where.templates_root, home = tmp / "home", cfg = home / ".larkspin";
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  };
  write_text(store / pkg.file(), pkg.content);
  write_text(store / "manifest.json", manifest_json("https://unused.invalid/", {pkg}));
  // A chain: bundle/a.deb links to hop.deb, which links through a relative path to store/a.deb.
  link("hop.deb", bundle / pkg.file());
  // Relative to bundle, so it resolves to tmp/store/a.deb.
  link("../store/" + pkg.file(), bundle / "hop.deb");
  // The manifest is an absolute link into store.
  link(store / "manifest.json", bundle / "manifest.json");
  // packages itself is a relative link from the program folder to the bundle.
  link("../bundle", prog / "packages");
  write_text(real / "larkspin.json", "{\n  \"gateway\": {\n    \"port\": 18789,\n    \"token\": \"\"\n  }\n}\n");
  write_text(real / "AGENTS.md", "# agents\n", fs::perms(0640));
  write_text(real / "SOUL.md", "# soul\n");
  write_text(real / "valtorine.html", "<html>canvas</html>");
  // Template sources are reached through relative, absolute and two-step links.
  link("../../real/larkspin.json", root / "config-files/larkspin.json");
  link(real / "AGENTS.md", root / "docs/reference/templates/AGENTS.md");
  // SOUL.md links to soul-hop.md, which links on to the real file.
  link("soul-hop.md", root / "docs/reference/templates/SOUL.md");
  link(real / "SOUL.md", root / "docs/reference/templates/soul-hop.md");
  link(real / "valtorine.html", root / "dist/canvas-host/a2ui/valtorine.html");
  // A link already at a destination points at an unrelated private file; the install must replace
  // the link and leave that file's content and mode 0600 alone.
  write_text(tmp / "elsewhere" / "notes", "the user's notes", fs::perms(0600));
  link(tmp / "elsewhere" / "notes", cfg / "workspace/SOUL.md");
  // A read-only file at a destination must still be replaced.
  write_text(cfg / "canvas/valtorine.html", "old canvas", fs::perms(0444));
  fake_pkexec(0);
  write_text(where.launcher, "#!/bin/sh\n", fs::perms(0755));

  auto installed = run();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, INSTALL_ROOT);
  for (const auto& line : test::texts(sink)) {
    EXPECT_FALSE(line.starts_with("[警告]")) << line;
    EXPECT_EQ(line.find("拷图标失败"), std::string::npos) << line;
  }
  // Expected destinations, each of which must be a regular file and not a link; mode 0 skips the
  // mode check.
  struct Copy {
    fs::path file;
    std::string content;
    unsigned mode;  // 0: not checked
  };
  // The template's 0640 is kept, other copies are 0644, and the read-only canvas file became 0644.
  const Copy copies[] = {
      {cache_dir / pkg.file(), pkg.content, 0644},
      {cfg / "workspace/AGENTS.md", "# agents\n", 0640},
      {cfg / "workspace/SOUL.md", "# soul\n", 0644},
      {cfg / "canvas/valtorine.html", "<html>canvas</html>", 0644},
      {home / ".local/share/icons/hicolor/48x48/apps/valtorine.png", "big icon", 0},
      {home / ".local/share/icons/hicolor/256x256/apps/valtorine.png", "big icon", 0},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.file);
    // symlink_status does not follow links, so a link left at the destination fails here.
    if (!fs::is_regular_file(fs::symlink_status(c.file))) {
      ADD_FAILURE() << "no regular file";
      continue;
    }
    EXPECT_EQ(test::read_text(c.file), c.content);
    if (c.mode) {
      EXPECT_EQ(test::mode_of(c.file), c.mode);
    }
  }
  // The config is written from the template with a non-empty token.
  const std::string config = test::read_text(cfg / "larkspin.json");
  EXPECT_TRUE(config.starts_with("{\n  \"gateway\": {\n    \"port\": 18789,\n    \"token\": \"")) << config;
  // The empty token of the template must not survive.
  EXPECT_EQ(config.find("\"token\": \"\""), std::string::npos) << config;
  // The file behind the replaced link is untouched in content and mode.
  EXPECT_EQ(test::read_text(tmp / "elsewhere" / "notes"), "the user's notes");
  EXPECT_EQ(test::mode_of(tmp / "elsewhere" / "notes"), 0600u);

  // The same bundle, with a file size limit that cuts the copy into the cache short.
  fs::remove(cache_dir / pkg.file());
  // The second run starts without the cached package, so the copy from the bundle happens again.
  sink.clear();
  struct rlimit before{};
  // The original limit is saved so it can be restored right after the run.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit cut = before;
  // Half the package size, so the copy into the cache is cut short partway.
  cut.rlim_cur = pkg.content.size() / 2;
  // SIGXFSZ is ignored so exceeding the limit makes the write fail with EFBIG instead of ending
  // the process; the handler and the limit are both restored after the run.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  auto cut_short = run();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // The error names the source path as given, through the packages link, and the EFBIG text.
  EXPECT_EQ(cut_short, fail("复制本地 deb 失败: " + (prog / "packages" / pkg.file()).string() + " -> " + os_error_text(EFBIG)));
  // symlink_status also catches a dangling link, so nothing at all may be left in the cache.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache_dir / pkg.file())));
  EXPECT_EQ(test::read_text(store / pkg.file()), pkg.content);
}

// Only an absolute XDG_CACHE_HOME is used; a relative, empty or unset value falls back to
// HOME/.cache, with valtorine-setup appended in every case.
TEST(DownloadCacheDir, FollowsTheCacheBaseRules) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  const fs::path in_home = tmp / "home" / ".cache" / "valtorine-setup";
  // Each entry pairs an XDG_CACHE_HOME value, nullopt meaning unset, with the folder expected.
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
      {(tmp / "xdg").string(), tmp / "xdg" / "valtorine-setup"},
      {"relative/cache", in_home},
      {"", in_home},
      {std::nullopt, in_home},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", value);
    EXPECT_EQ(download_cache_dir(), expected) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vt
