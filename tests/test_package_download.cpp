// Package download, cache and verification against an in-process HTTPS server.
#include "package_download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "event_outline.hpp"
#include "digest.hpp"
#include "https_test_server.hpp"
#include "other_user.hpp"
#include "temp_home.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::HookSink;
using test::outline;
using test::progress_events;
using test::RecordingSink;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

constexpr std::size_t MiB = 1024 * 1024;
// The hex SHA-256 digest of zero bytes, as the empty-file case in KnownDigestsAndFailures
// confirms.
const std::string EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using test::digest_of;

// Deterministic letters: byte i is seed plus (7i + i/251) mod 26, and the i/251 term keeps the
// 26-byte cycle from repeating exactly. Another seed gives other bytes of the same length, which
// the tests use for wrong content that still passes the size check.
std::string pattern(std::size_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>((i * 7 + i / 251) % 26));
  return s;
}

// Reads one numeric field of a progress event; at throws if the key is missing.
std::uint64_t u64(const json::object& o, std::string_view key) { return o.at(key).to_number<std::uint64_t>(); }
double dbl(const json::object& o, std::string_view key) { return o.at(key).to_number<double>(); }

// A loopback port: listening (connections are taken by the kernel and then never
// answered) or merely bound (connections are refused).
class Listener {
 public:
  // Binds to port 0 so the kernel picks a free loopback port, then reads that port back with
  // getsockname. Any failing step throws.
  explicit Listener(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && ::listen(fd_, 8) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback socket");
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Handlers and content providers copy what they send: a connection the client has
// given up on may still be served after the test body has returned.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(cache_dir); }

  // Answers the path with the bodies in turn, the last one for every later request.
  void serve(const std::string& path, std::vector<std::string> bodies) {
    // The counter is shared by every copy of the handler, and fetch_add gives each request its own
    // index even when requests are handled concurrently.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    server.get(path, [bodies = std::move(bodies), calls](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = calls->fetch_add(1);
      // Request n gets bodies[n] until the list runs out, then the last body. bodies must hold at
      // least one element.
      res.set_content(bodies[std::min(n, bodies.size() - 1)], "application/octet-stream");
    });
  }

  // size and sha256 are taken from content, so serving exactly content passes verification. Tests
  // serve other bytes or overwrite sha256 to make it fail.
  Pkg package(const std::string& id, const std::string& file, std::string_view content) {
    return Pkg{.id = id,
               .file = file,
               .desc = id + " 包",
               .size = content.size(),
               .sha256 = digest_of(content),
               .extract = false,
               .extract_to = "",
               .strip_components = 0,
               .modes = {"deb"},
               .required = false};
  }

  // The file name is appended to base_url, as the x.deb failure URL shows. package_weight 60 is
  // the value of the single setup-progress event, and verified collects each package that passes.
  PackageContext context(std::optional<fs::path> offline = std::nullopt) {
    return PackageContext{.base_url = server.url("/pkg/"),
                          .cache_dir = cache_dir,
                          .offline_dir = std::move(offline),
                          .app = &sink,
                          .cancel_flag = flag,
                          .package_weight = 60,
                          .verified_files = &verified};
  }

  // Index 0 of a count of 1 makes each step header read [1/1].
  Status run(const Pkg& p, std::optional<fs::path> offline = std::nullopt) {
    auto ctx = context(std::move(offline));
    return process_package(p, 0, 1, ctx);
  }

  test::HttpsTestServer server;
  ScopedEnv trust{"SSL_CERT_FILE", server.cert_file().string()};
  ScopedEnv no_cert_dir{"SSL_CERT_DIR", std::nullopt};
  TempDir tmp;
  fs::path cache_dir = tmp / "cache";
  HookSink sink;
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<VerifiedPackage> verified;
};

TEST(HumanSize, FormatsWithTheUnitsAndRoundingOfTheLogLines) {
  // Below one MiB, sizes are whole KB rounded half to even: 512 bytes is 0.5 and gives 0, 1536 is
  // 1.5 and gives 2, 2560 is 2.5 and also gives 2, and 1048575 rounds up to 1024 KB. From one MiB
  // on the unit is MB with two decimals, and from one GiB it is GB, with no larger unit.
  // UINT64_MAX over 2^30 rounds to 17179869184.00.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 KB"},
      {512, "0 KB"},  // 0.5: a tie, to the even digit
      {1536, "2 KB"},
      {2560, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.00 MB"},
      {60 * MiB + 20 * MiB + 512, "80.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {5ULL << 40, "5120.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

TEST(Sha256, HashesInReadsOfAtMostOneMebibyteWithAnEventEach) {
  TempDir tmp;
  // 2.5 MiB is hashed in reads of 1, 1 and 0.5 MiB, hence three events at 40, 80 and 100 percent,
  // each with speed 0.
  const std::string content = pattern(2 * MiB + MiB / 2);
  write_text(tmp / "big", content);
  RecordingSink sink;
  auto d = sha256_with_progress(tmp / "big", "gw", sink);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, digest_of(content));
  // sha256_file, which sends no events, must agree with the reporting version.
  EXPECT_EQ(sha256_file(tmp / "big"), *d);

  const auto events = progress_events(sink, "verify");
  ASSERT_EQ(events.size(), 3u);
  const std::uint64_t hashed[] = {MiB, 2 * MiB, content.size()};
  const double percents[] = {40, 80, 100};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].at("id").as_string(), "gw");
    EXPECT_EQ(u64(events[i], "downloaded"), hashed[i]);
    EXPECT_EQ(u64(events[i], "total"), content.size());
    EXPECT_DOUBLE_EQ(dbl(events[i], "percent"), percents[i]);
    EXPECT_EQ(dbl(events[i], "speed_mbps"), 0);
  }
}

TEST(Sha256, KnownDigestsAndFailures) {
  TempDir tmp;
  write_text(tmp / "abc", "abc");
  write_text(tmp / "empty", "");
  fs::create_directories(tmp / "dir");
  // A fifo would hold a blocking open for good: it is refused at once.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  struct Case {
    fs::path path;
    Result<std::string> expected;
  };
  // The abc and empty entries are the hex digests of those contents. A failure gives the same text
  // from both functions: a fixed prefix, then the system message and error number.
  const std::vector<Case> cases = {
      {tmp / "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {tmp / "empty", EMPTY_DIGEST},
      {tmp / "missing", fail("打开文件: No such file or directory (os error 2)")},
      {tmp / "dir", fail("打开文件: Is a directory (os error 21)")},
      {tmp / "fifo", fail("打开文件: Invalid argument (os error 22)")},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(sha256_file(c.path), c.expected) << c.path;
    EXPECT_EQ(sha256_with_progress(c.path, "x", sink), c.expected) << c.path;
    // Only reads that returned bytes are reported.
    EXPECT_EQ(sink.events().size(), c.path.filename() == "abc" ? 1u : 0u) << c.path;
  }
}

TEST_F(PackageTest, OnlineDownloadReportsEveryStepInOrder) {
  // 3 MiB + 100 bytes: the header shows 3.00 MB and the start event's total is 3145828. Hashing
  // takes four reads, three full MiB and one of 100 bytes, hence four verify entries.
  const std::string content = pattern(3 * MiB + 100);
  serve("/pkg/gateway.deb", {content});
  const Pkg p = package("gateway", "gateway.deb", content);

  ASSERT_EQ(run(p), Status{});
  EXPECT_EQ(verified, (std::vector<VerifiedPackage>{{cache_dir / "gateway.deb", p.sha256}}));
  EXPECT_EQ(read_text(cache_dir / "gateway.deb"), content);

  // All download progress appears as one "download…" entry, however many chunks arrived, while
  // each verify event is listed.
  const std::vector<std::string> expected = {
      "start gateway",
      "status [1/1] 下载 gateway 包",
      "log ── [1/1] gateway (3.00 MB) ──",
      "download…",
      "verify",
      "verify",
      "verify",
      "verify",
      "log   [校验] sha256 通过 " + p.sha256.substr(0, 16) + "…",
      "done gateway",
      "setup-progress 60",
  };
  EXPECT_EQ(outline(sink), expected);
  // index is zero-based, while the [1/1] header counts from one.
  EXPECT_EQ(sink.payloads(EVENT_TASK_START).at(0),
            R"({"id":"gateway","file":"gateway.deb","desc":"gateway 包","total":3145828,"index":0,"total_count":1})");
  EXPECT_EQ(sink.payloads(EVENT_TASK_DONE).at(0), R"({"id":"gateway","status":"ok","message":null})");

  const auto downloads = progress_events(sink, "download");
  // Each event must report more bytes than the one before, and the last must report the whole
  // length at 100 percent.
  std::uint64_t previous = 0;
  for (const auto& e : downloads) {
    const std::uint64_t d = u64(e, "downloaded");
    EXPECT_GT(d, previous);
    previous = d;
    EXPECT_EQ(u64(e, "total"), content.size());
    // percent is downloaded over total, capped at 100.
    EXPECT_DOUBLE_EQ(dbl(e, "percent"), std::min(static_cast<double>(d) / static_cast<double>(content.size()), 1.0) * 100);
    EXPECT_GT(dbl(e, "speed_mbps"), 0);
    // The elapsed time never counts below one millisecond.
    EXPECT_LE(dbl(e, "speed_mbps"), static_cast<double>(d) / MIN_ELAPSED_SECONDS / MiB);
  }
  EXPECT_EQ(previous, content.size());
  EXPECT_EQ(dbl(downloads.back(), "percent"), 100);
}

TEST_F(PackageTest, EachReceivedChunkIsOneEventAndSpeedUsesSeconds) {
  // 1000 bytes, a 300 ms pause, then 3000 bytes: exactly two chunks, and so two download events.
  const std::string first = pattern(1000), second = pattern(3000, 'b');
  server.get("/pkg/slow.deb", [this, first, second](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4000, "application/octet-stream", [this, first, second](std::size_t offset, std::size_t, httplib::DataSink& out) {
      if (offset == 0) {
        out.write(first.data(), first.size());
        server.sleep_for(std::chrono::milliseconds(300));
      } else {
        out.write(second.data(), second.size());
      }
      return true;
    });
  });
  ASSERT_EQ(run(package("slow", "slow.deb", first + second)), Status{});
  const auto downloads = progress_events(sink, "download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(u64(downloads[0], "downloaded"), 1000u);
  // 1000 of 4000 bytes is 25 percent.
  EXPECT_EQ(dbl(downloads[0], "percent"), 25);
  EXPECT_EQ(u64(downloads[1], "downloaded"), 4000u);
  // Well over 0.1 s passed between the file's creation and the second chunk.
  EXPECT_LT(dbl(downloads[1], "speed_mbps"), 4000.0 / 0.1 / MiB);
  // Both bounds hold for any elapsed time between 0.1 s and 10 s for 4000 bytes, so speed is bytes
  // per second over MiB.
  EXPECT_GT(dbl(downloads[1], "speed_mbps"), 4000.0 / 10.0 / MiB);
}

TEST_F(PackageTest, BodyWithoutDeclaredLengthReportsTotalAndPercentZero) {
  const std::string content = pattern(5000);
  server.get("/pkg/chunked.deb", [this, content](const httplib::Request&, httplib::Response& res) {
    // Without a declared length, every event reports total 0 and percent 0 while downloaded still
    // grows. The two 2500-byte writes give at least two events.
    res.set_chunked_content_provider("application/octet-stream", [this, content](std::size_t offset, httplib::DataSink& out) {
      if (offset >= content.size()) {
        out.done();
        return true;
      }
      out.write(content.data() + offset, 2500);
      server.sleep_for(std::chrono::milliseconds(100));
      return true;
    });
  });
  ASSERT_EQ(run(package("c", "chunked.deb", content)), Status{});
  const auto downloads = progress_events(sink, "download");
  ASSERT_GE(downloads.size(), 2u);
  std::uint64_t previous = 0;
  for (const auto& e : downloads) {
    EXPECT_EQ(u64(e, "total"), 0u);
    EXPECT_EQ(dbl(e, "percent"), 0);
    EXPECT_GT(u64(e, "downloaded"), previous);
    EXPECT_GT(dbl(e, "speed_mbps"), 0);
    previous = u64(e, "downloaded");
  }
  EXPECT_EQ(previous, content.size());
}

TEST_F(PackageTest, CacheHitIsHashedButNotDownloaded) {
  const std::string content = pattern(2 * MiB);
  write_text(cache_dir / "hit.deb", content);
  const Pkg p = package("hit", "hit.deb", content);
  // A cache file of the manifest's length is not fetched. One download event at 100 percent with
  // speed 0 stands for the whole file, which is then hashed in two 1 MiB reads.
  ASSERT_EQ(run(p), Status{});
  EXPECT_EQ(server.hits("/pkg/hit.deb"), 0u);
  const std::vector<std::string> expected = {
      "start hit",
      "status [1/1] 下载 hit 包",
      "log ── [1/1] hit (2.00 MB) ──",
      "log   [缓存] 命中 hit.deb (2.00 MB)",
      "download…",
      "verify",
      "verify",
      "log   [校验] sha256 通过 " + p.sha256.substr(0, 16) + "…",
      "done hit",
      "setup-progress 60",
  };
  EXPECT_EQ(outline(sink), expected);
  EXPECT_EQ(progress_events(sink, "download").size(), 1u);
  EXPECT_EQ(json::serialize(progress_events(sink, "download").at(0)),
            R"({"id":"hit","phase":"download","downloaded":2097152,"total":2097152,"percent":100,"speed_mbps":0})");
}

TEST_F(PackageTest, CacheFileOfAnotherLengthIsReplacedByADownload) {
  const std::string content = pattern(4000);
  // "stale" is 5 bytes against 4000 expected, so the cache file is not used.
  write_text(cache_dir / "p.deb", "stale");
  serve("/pkg/p.deb", {content});
  ASSERT_EQ(run(package("p", "p.deb", content)), Status{});
  EXPECT_EQ(server.hits("/pkg/p.deb"), 1u);
  EXPECT_EQ(read_text(cache_dir / "p.deb"), content);
}

TEST_F(PackageTest, OnlinePackageOfSizeZeroIsDownloadedOnEveryRun) {
  serve("/pkg/empty.deb", {""});
  const Pkg p = package("empty", "empty.deb", "");
  // The package is fetched on each run even with an empty cache file in place. Before the second
  // run, the 8-byte leftover is overwritten with the empty body.
  write_text(cache_dir / "empty.deb", "");
  ASSERT_EQ(run(p), Status{});
  write_text(cache_dir / "empty.deb", "leftover");
  ASSERT_EQ(run(p), Status{});
  EXPECT_EQ(server.hits("/pkg/empty.deb"), 2u);
  EXPECT_EQ(read_text(cache_dir / "empty.deb"), "");
  // An empty body delivers no chunk and an empty file no read: no progress event.
  EXPECT_TRUE(sink.payloads(EVENT_TASK_PROGRESS).empty());
  EXPECT_EQ(sink.payloads(EVENT_TASK_DONE).size(), 2u);
}

TEST_F(PackageTest, OfflineSources) {
  const std::string content = pattern(3000);
  const std::string other = pattern(3000, 'k');  // same length, other bytes
  struct Case {
    std::string name;
    std::optional<std::string> source;  // the file in packages/, if any
    mode_t source_mode;
    std::optional<std::string> cached;  // the cache file before the run, if any
    std::vector<std::string> lines;     // the step's own lines after the "──" line
    std::size_t hits;                   // requests to the server
    unsigned cache_mode;                // 0: not checked
  };
  // In the copied case the cache file takes the source's 0640 mode.
  const std::vector<Case> cases = {
      {"copied", content, 0640, std::nullopt, {"  [离线] 从 packages/o.deb 复制"}, 0, 0640},
      // A cache file of the right length is taken as it is, whatever the source holds.
      {"skipped", other, 0644, content, {"  [离线] 从 packages/o.deb 复制"}, 0, 0},
      // The missing source falls back to the network; the cache is not consulted,
      // even when it holds the right file.
      {"missing", std::nullopt, 0644, content, {"  [警告] packages/o.deb 不存在，回退到在线下载"}, 1, 0},
  };
  serve("/pkg/o.deb", {content});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir offline;
    if (c.source) write_text(offline / "o.deb", *c.source, fs::perms(c.source_mode));
    std::error_code ec;
    // Passing ec keeps remove from throwing when there is no cache file yet.
    fs::remove(cache_dir / "o.deb", ec);
    if (c.cached) write_text(cache_dir / "o.deb", *c.cached);
    sink.clear();
    verified.clear();
    const std::size_t hits_before = server.hits("/pkg/o.deb");

    ASSERT_EQ(run(package("o", "o.deb", content), offline.path()), Status{});
    EXPECT_EQ(read_text(cache_dir / "o.deb"), content);
    EXPECT_EQ(server.hits("/pkg/o.deb") - hits_before, c.hits);
    if (c.cache_mode) {
      EXPECT_EQ(test::mode_of(cache_dir / "o.deb"), c.cache_mode);
    }
    const auto lines = test::texts(sink);
    ASSERT_GE(lines.size(), 2u + c.lines.size());
    // lines[0] is the step's "──" header, and the case's own lines follow it.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.lines.size()), c.lines);
    const auto downloads = progress_events(sink, "download");
    ASSERT_FALSE(downloads.empty());
    // Without a download, the copied or cached file is reported as one event at 100 percent of its
    // full length.
    if (c.hits == 0) {
      ASSERT_EQ(downloads.size(), 1u);
      EXPECT_EQ(dbl(downloads[0], "percent"), 100);
      EXPECT_EQ(u64(downloads[0], "downloaded"), content.size());
    }
    EXPECT_EQ(sink.payloads(EVENT_TASK_DONE).size(), 1u);
  }
}

TEST_F(PackageTest, OfflinePackageOfSizeZeroKeepsItsEmptyCacheFile) {
  TempDir offline;
  write_text(offline / "z.deb", "");
  write_text(cache_dir / "z.deb", "");
  const Pkg p = package("z", "z.deb", "");
  // An empty source and an empty cache file: the copy is still logged, no verify event appears
  // because an empty file gives no read, and the digest line shows the first 16 hex digits of the
  // empty digest.
  ASSERT_EQ(run(p, offline.path()), Status{});
  const std::vector<std::string> expected = {
      "start z",
      "status [1/1] 下载 z 包",
      "log ── [1/1] z (0 KB) ──",
      "log   [离线] 从 packages/z.deb 复制",
      "download…",
      "log   [校验] sha256 通过 e3b0c44298fc1c14…",
      "done z",
      "setup-progress 60",
  };
  EXPECT_EQ(outline(sink), expected);
}

TEST_F(PackageTest, OfflineCopyFailureNamesTheSource) {
  TempDir offline;
  fs::create_directories(offline / "d.deb");  // a folder where a file is expected
  auto st = run(package("d", "d.deb", "x"), offline.path());
  // The text names the source path and the system message of the failed copy.
  EXPECT_EQ(st, fail("复制本地 deb 失败: " + (offline / "d.deb").string() + " -> Is a directory (os error 21)"));
  EXPECT_TRUE(verified.empty());
}

TEST_F(PackageTest, LinkAtTheCachePathIsReplacedNeverFollowed) {
  const std::string content = pattern(3000);
  struct Case {
    std::string name;
    bool offline;
    std::optional<std::string> target;  // what the link points to holds, or none: dangling
    std::size_t hits;
  };
  const std::vector<Case> cases = {
      {"dangling, online", false, std::nullopt, 1},
      {"dangling, offline", true, std::nullopt, 0},
      // A target of the package's length must not pass for a cache hit or a copy to skip.
      {"to a file of the right length, online", false, pattern(3000, 'u'), 1},
      {"to a file of the right length, offline", true, pattern(3000, 'u'), 0},
      {"to a file of another length, offline", true, "the user's own notes", 0},
  };
  serve("/pkg/l.deb", {content});
  TempDir offline;
  write_text(offline / "l.deb", content, fs::perms(0644));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    const fs::path target = elsewhere / "user-file";
    if (c.target) write_text(target, *c.target, fs::perms(0600));
    std::error_code ec;
    fs::remove(cache_dir / "l.deb", ec);
    // A link stands where the cache file goes. After the run a regular file must be there, the
    // target must keep its bytes and 0600 mode, and a dangling link's target must not have been
    // created.
    fs::create_symlink(target, cache_dir / "l.deb");
    sink.clear();
    verified.clear();
    const std::size_t hits_before = server.hits("/pkg/l.deb");

    ASSERT_EQ(run(package("l", "l.deb", content), c.offline ? std::optional(offline.path()) : std::nullopt),
              Status{});
    EXPECT_EQ(server.hits("/pkg/l.deb") - hits_before, c.hits);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_dir / "l.deb")));
    EXPECT_EQ(read_text(cache_dir / "l.deb"), content);
    if (c.target) {
      EXPECT_EQ(read_text(target), *c.target);
      EXPECT_EQ(test::mode_of(target), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    // No case may log a cache hit, even when the target has the package's length.
    for (const auto& line : test::texts(sink)) EXPECT_EQ(line.find("[缓存] 命中"), std::string::npos) << line;
  }
}

// A cache folder that was open to everyone before its first claim may hold another
// user's file of the right bytes. That user keeps a hard link to it and could rewrite
// it after its verification, so it is replaced, never reused.
TEST_F(PackageTest, CacheFileOfAnotherUserIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const uid_t other = test::unused_uid();
  const std::string content = "the package's own bytes";
  const Pkg p = package("s", "s.deb", content);
  serve("/pkg/s.deb", {content});
  TempDir offline;
  write_text(offline / "s.deb", content);
  // tmp is opened to others and the cache folder to everyone, so the other user can create the
  // cache file there.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::permissions(cache_dir, fs::perms(0777));
  const fs::path theirs = tmp / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  // The script receives the cache path as $1, a path in the other user's folder as $2 and the
  // package bytes as $3.
  auto as_other = [&](const std::string& script) {
    auto ran = test::run_as(other, {"/bin/sh", "-c", script, "sh", (cache_dir / "s.deb").string(),
                                    (theirs / "s.deb").string(), content});
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
  };
  for (bool is_offline : {false, true}) {
    SCOPED_TRACE(is_offline ? "offline" : "online");
    std::error_code ec;
    fs::remove(cache_dir / "s.deb", ec);
    fs::remove(theirs / "s.deb", ec);
    // The other user writes the exact package bytes at the cache path and keeps a hard link to
    // that file.
    as_other("printf %s \"$3\" > \"$1\" && ln \"$1\" \"$2\"");
    sink.clear();
    verified.clear();
    const std::size_t hits_before = server.hits("/pkg/s.deb");

    ASSERT_EQ(run(p, is_offline ? std::optional(offline.path()) : std::nullopt), Status{});
    // Offline, the package is copied from the source with no request; online, it takes one
    // download.
    EXPECT_EQ(server.hits("/pkg/s.deb") - hits_before, is_offline ? 0u : 1u);
    for (const auto& line : test::texts(sink)) EXPECT_EQ(line.find("[缓存] 命中"), std::string::npos) << line;
    struct stat st{};
    ASSERT_EQ(::lstat((cache_dir / "s.deb").c_str(), &st), 0);
    // lstat inspects the entry itself; ownership by this process shows the file was replaced, not
    // reused.
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Their link no longer reaches what was verified.
    as_other("printf tampered > \"$2\"");
    EXPECT_EQ(read_text(cache_dir / "s.deb"), content);
  }
}

TEST_F(PackageTest, MismatchGetsOneFreshDownload) {
  // 2 MiB + 10 bytes: the first pass hashes in three reads, two full MiB and one of 10 bytes.
  const std::string good = pattern(2 * MiB + 10);
  const std::string bad = pattern(2 * MiB + 10, 'q');
  // The first request gets wrong bytes of the right length, and the second gets the good ones.
  serve("/pkg/m.deb", {bad, good});
  const Pkg p = package("m", "m.deb", good);
  ASSERT_EQ(run(p), Status{});
  EXPECT_EQ(server.hits("/pkg/m.deb"), 2u);
  EXPECT_EQ(read_text(cache_dir / "m.deb"), good);
  // Before the retry, the log gives the manifest digest and the cached file's digest in full.
  const std::vector<std::string> expected = {
      "start m",
      "status [1/1] 下载 m 包",
      "log ── [1/1] m (2.00 MB) ──",
      "download…",
      "verify",
      "verify",
      "verify",
      "log   [校验] sha256 不匹配，删除缓存重新下载...",
      "log     清单: " + p.sha256,
      "log     缓存: " + digest_of(bad),
      "download…",  // the second pass sends no events
      "log   [校验] 重下后 sha256 通过 " + p.sha256.substr(0, 16) + "…",
      "done m",
      "setup-progress 60",
  };
  EXPECT_EQ(outline(sink), expected);
}

TEST_F(PackageTest, CachedFileWithWrongContentIsDownloadedAfresh) {
  const std::string good = pattern(1500);
  // It has the same length as good, so it is taken from the cache, yet its digest differs.
  write_text(cache_dir / "w.deb", pattern(1500, 'z'));
  serve("/pkg/w.deb", {good});
  ASSERT_EQ(run(package("w", "w.deb", good)), Status{});
  EXPECT_EQ(server.hits("/pkg/w.deb"), 1u);
  const auto lines = test::texts(sink);
  // Header, cache hit, mismatch, two digest lines and the success after the retry make six lines;
  // 1500 bytes show as 1 KB.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "  [缓存] 命中 w.deb (1 KB)");
  EXPECT_EQ(lines[2], "  [校验] sha256 不匹配，删除缓存重新下载...");
  EXPECT_TRUE(lines[5].starts_with("  [校验] 重下后 sha256 通过 "));
}

TEST_F(PackageTest, DigestThatStillDiffersRejectsThePackage) {
  const std::string good = pattern(1000);
  struct Case {
    std::string name;
    std::vector<std::string> bodies;
    std::string manifest_digest;
  };
  std::string upper = digest_of(good);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each case ends with a second download that still fails verification. The upper-case manifest
  // digest never equals the computed one, so the comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"two bad bodies", {pattern(1000, 'x'), pattern(1000, 'y')}, digest_of(good)},
      {"upper-case digest", {good}, upper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case starts from an empty cache folder.
    cache_dir = dir / "cache";
    fs::create_directories(cache_dir);
    // &c - cases.data() is the case's index, giving /pkg/r-0.deb and /pkg/r-1.deb; substr(5) drops
    // "/pkg/" and leaves the file name.
    const std::string path = "/pkg/r-" + std::to_string(&c - cases.data()) + ".deb";
    serve(path, c.bodies);
    Pkg p = package("r", path.substr(5), good);
    p.sha256 = c.manifest_digest;
    sink.clear();

    auto st = run(p);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(p.file + " 重新下载后 sha256 仍与清单不一致")) << st.error();
    EXPECT_EQ(server.hits(path), 2u);
    EXPECT_TRUE(sink.payloads(EVENT_TASK_DONE).empty());
    // A rejected package sends neither a done nor a setup-progress event, and adds nothing to
    // verified.
    EXPECT_TRUE(sink.payloads(EVENT_PROGRESS).empty());
    EXPECT_TRUE(verified.empty());
    // Nothing is undone after a rejection: the second download stays in the cache.
    EXPECT_EQ(read_text(cache_dir / p.file), c.bodies.back());
  }
}

TEST_F(PackageTest, FileMustBeAPlainFileName) {
  write_text(tmp / "outside.deb", "precious");
  // Each name is refused before any event, request or file write, and the error quotes the name.
  const std::vector<std::string> bad = {
      "", ".", "..", "../outside.deb", "/etc/passwd", "sub/x.deb", "x.deb/",
      // The path on disk would end at the NUL while the URL keeps it.
      std::string("gw\0.deb", 7), std::string(1, '\0'),
      // The names that the run folder uses for itself: a copy there would overwrite them.
      "valtorine-install.sh", "valtorine-setup-install.log", "vt-extract",
      "valtorine-icons-stage-" + std::to_string(::getpid()),
  };
  for (const std::string& file : bad) {
    SCOPED_TRACE(file);
    sink.clear();
    auto st = run(package("bad", file, "precious"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("\"" + file + "\""), std::string::npos) << st.error();
    EXPECT_NE(st.error().find("不是有效的包文件名"), std::string::npos) << st.error();
    EXPECT_TRUE(sink.events().empty());
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(cache_dir));
  EXPECT_EQ(read_text(tmp / "outside.deb"), "precious");
}

TEST_F(PackageTest, DownloadFailuresAreWrappedWithTheirCause) {
  server.get("/pkg/missing.deb", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.get("/pkg/odd.deb", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
  server.get("/pkg/cut.deb", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream", [this](std::size_t, std::size_t, httplib::DataSink& out) {
      out.write("0123456789", 10);
      // The connection drops mid-body, once the client has had those bytes.
      return !server.sleep_for(std::chrono::milliseconds(300));
    });
  });
  serve("/pkg/dir.deb", {"x"});
  fs::create_directories(cache_dir / "dir.deb" / "inner");  // cannot be removed nor created as a file

  // The temporary Listener closes its socket at the end of this statement, so nothing is bound to
  // the port afterwards.
  const int closed_port = Listener(false).port();
  struct Case {
    std::string file;
    std::string base_url;
    std::string error;
    std::optional<std::string> cache_after;  // none: no cache file
  };
  // After the file name, each error gives the failing step, such as connecting, creating the file
  // or reading the stream. An error status leaves no cache file, while a cut body leaves the bytes
  // received so far.
  const std::vector<Case> cases = {
      {"missing.deb", server.url("/pkg/"), "下载 missing.deb 失败: HTTP 404 Not Found", std::nullopt},
      {"odd.deb", server.url("/pkg/"), "下载 odd.deb 失败: HTTP 599 <unknown status code>", std::nullopt},
      {"cut.deb", server.url("/pkg/"), "下载 cut.deb 失败: 流读取: error decoding response body", "0123456789"},
      {"dir.deb", server.url("/pkg/"), "下载 dir.deb 失败: 创建文件: Is a directory (os error 21)", std::nullopt},
      {"x.deb", "https://127.0.0.1:" + std::to_string(closed_port) + "/",
       "下载 x.deb 失败: 连接失败: error sending request for url (https://127.0.0.1:" + std::to_string(closed_port) +
           "/x.deb)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Pkg p = package("f", c.file, "whatever");
    auto ctx = context();
    ctx.base_url = c.base_url;
    EXPECT_EQ(process_package(p, 0, 1, ctx), fail(c.error));
    if (c.cache_after) {
      EXPECT_EQ(read_text(cache_dir / c.file), *c.cache_after);
    } else if (c.file != "dir.deb") {
      EXPECT_FALSE(fs::exists(cache_dir / c.file));
    }
  }
  EXPECT_TRUE(verified.empty());
  EXPECT_TRUE(sink.payloads(EVENT_TASK_DONE).empty());
}

TEST_F(PackageTest, CancellationPoints) {
  // Just over 1 MiB, so the mismatch case hashes in two reads, giving two verify events before the
  // retry.
  const std::string content = pattern(MiB + 10);
  // Sends the first 1000 bytes and then stays silent until the server stops.
  server.get("/pkg/stall.deb", [this, content](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [this, content](std::size_t offset, std::size_t, httplib::DataSink& out) {
                               if (offset > 0) {
                                 server.stall();
                                 return false;
                               }
                               out.write(content.data(), 1000);
                               return true;
                             });
  });
  // Keeps sending, 1000 bytes at a time.
  server.get("/pkg/flow.deb", [this, content](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [this, content](std::size_t offset, std::size_t, httplib::DataSink& out) {
                               // min keeps the last write within the declared length.
                               out.write(content.data() + offset, std::min<std::size_t>(1000, content.size() - offset));
                               server.sleep_for(std::chrono::milliseconds(20));
                               return true;
                             });
  });
  serve("/pkg/mismatch.deb", {pattern(content.size(), 'm'), content});

  // Builds a trigger that matches one event name whose payload contains the given text.
  auto when = [](std::string_view name, std::string_view text) {
    return [name, text](std::string_view n, const std::string& payload) {
      return n == name && payload.find(text) != std::string::npos;
    };
  };
  struct Case {
    std::string name;
    std::string file;
    bool cached;  // the right file is in the cache beforehand
    std::function<bool(std::string_view, const std::string&)> trigger;  // none: set from the start
    std::string error;
    bool cache_file_left;
    std::size_t verify_events;
  };
  // The error shows where the flag was seen: before the package starts, during a download, or
  // during the fresh download after a mismatch. A cancelled download leaves no file, while a
  // cached file stays when the cancel comes before its verification.
  const std::vector<Case> cases = {
      {"before the package", "flow.deb", false, nullptr, "用户已取消", false, 0},
      {"during a stalled download", "stall.deb", false, when(EVENT_TASK_PROGRESS, "\"download\""),
       "下载 stall.deb 失败: 已取消", false, 0},
      {"on an arriving chunk", "flow.deb", false, when(EVENT_TASK_PROGRESS, "\"download\""),
       "下载 flow.deb 失败: 已取消", false, 0},
      {"during the fresh download", "mismatch.deb", false, when(EVENT_LOG, "不匹配"),
       "重新下载 mismatch.deb 失败: 已取消", false, 2},
      {"before the verification", "flow.deb", true, when(EVENT_LOG, "[缓存]"), "用户已取消", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(cache_dir / c.file, ec);
    if (c.cached) write_text(cache_dir / c.file, content);
    sink.clear();
    // With no trigger, the flag is set from the start. Otherwise it starts clear, and the hook
    // sets it when the matching event is sent.
    flag->store(c.trigger == nullptr);
    sink.hook = [&](std::string_view n, const std::string& payload) {
      if (c.trigger && c.trigger(n, payload)) flag->store(true);
    };

    EXPECT_EQ(run(package("c", c.file, content)), fail(c.error));
    EXPECT_EQ(fs::exists(cache_dir / c.file), c.cache_file_left);
    EXPECT_EQ(progress_events(sink, "verify").size(), c.verify_events);
    if (c.trigger == nullptr) {
      EXPECT_TRUE(sink.events().empty());
    }
    EXPECT_TRUE(verified.empty());
    // Clearing the hook keeps it from outliving the c it captured.
    sink.hook = nullptr;
  }
}

TEST_F(PackageTest, CancelEndsAWaitForAConnectionThatNeverAnswers) {
  Listener silent(true);
  // The offline folder exists but lacks s.deb, so the package falls back to the network.
  write_text(tmp / "offline" / "keep.txt", "");
  // An older cache file that the fallback download never got to replace stays.
  write_text(cache_dir / "s.deb", "older");
  auto ctx = context(tmp / "offline");
  ctx.base_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // After 300 ms another thread sets the flag while the connection still waits; the jthread joins
  // when the test ends.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  EXPECT_EQ(process_package(package("s", "s.deb", "content"), 0, 1, ctx), fail("下载 s.deb 失败: 已取消"));
  EXPECT_EQ(read_text(cache_dir / "s.deb"), "older");
}

TEST_F(PackageTest, CancelDuringHashingLetsThePassFinish) {
  const std::string content = pattern(3 * MiB);
  write_text(cache_dir / "h.deb", content);
  // The flag is set on the first verify event, yet hashing runs to its end. For 3 MiB that is
  // three verify events, and the result is a success.
  sink.hook = [&](std::string_view n, const std::string& payload) {
    if (n == EVENT_TASK_PROGRESS && payload.find("\"verify\"") != std::string::npos) flag->store(true);
  };
  ASSERT_EQ(run(package("h", "h.deb", content)), Status{});
  EXPECT_EQ(progress_events(sink, "verify").size(), 3u);
  EXPECT_EQ(sink.payloads(EVENT_TASK_DONE).size(), 1u);
  EXPECT_EQ(sink.payloads(EVENT_PROGRESS), std::vector<std::string>{"60"});
  // The next package is refused before it starts.
  sink.hook = nullptr;
  sink.clear();
  auto ctx = context();
  // Index 1 of 2: with the flag still set, the next package fails before it emits anything.
  EXPECT_EQ(process_package(package("next", "n.deb", "n"), 1, 2, ctx), fail("用户已取消"));
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vt
