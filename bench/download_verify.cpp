// One large package from a loopback HTTPS server: the engine's download plus
// verification (process_package, online, empty cache) against `curl -o` followed by
// `openssl dgst -sha256` of the same file from the same server, alternating in one
// run. Prints wall times, their ratio, the engine's peak resident memory and the
// progress events it emitted, and the time of the copy into a private run folder
// that the privileged step makes next. Asserts nothing.
//
// Usage: bench_download_verify [MiB (default 1024)] [rounds (default 3)]
// The files go to a fresh folder under TMPDIR (else /tmp): about three times the size.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "https_test_server.hpp"
#include "package_download.hpp"
#include "privileged_step.hpp"

// Handed to posix_spawnp so that curl and openssl inherit this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;

// Any setup failure ends the whole benchmark with status 1, after one line on standard error.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts what the page would receive; the payloads are built exactly as in a real run.
class CountingSink : public vt::EventSink {
 public:
  // Only task-progress events are counted. A payload with the download phase adds to download, and
  // every other progress payload adds to verify.
  void emit_event(std::string_view name, std::string payload) override {
    if (name != vt::EVENT_TASK_PROGRESS) return;
    if (payload.find(R"("phase":"download")") != std::string::npos) ++download;
    else ++verify;
  }
  std::uint64_t download = 0;
  std::uint64_t verify = 0;
};

// Writes exactly `size` bytes in blocks of up to 1 MiB. A size of 2.5 MiB, for example, gives
// blocks of 1, 1 and 0.5 MiB. The xorshift state starts from a fixed constant, so the same size
// always yields the same bytes and the same digest.
void write_source(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path.string());
  std::vector<std::uint64_t> block(MiB / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < size; done += MiB) {
    for (auto& w : block) {  // xorshift: incompressible, cheap
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, size - done));
    // A short or failed write ends the program rather than leaving a source shorter than the
    // declared package size.
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + path.string());
  }
  ::close(fd);
}

struct Server {
  pid_t pid = -1;
  int control = -1;  // closing it stops the server
  int port = 0;
  std::string cert;
};

// The server runs in a process of its own, so that its memory and threads stay out
// of the engine's figures. Started before this process has any thread.
Server start_server(const fs::path& source, std::uint64_t size) {
  // The ready pipe carries one "PORT CERTPATH" line from the child to the parent. The parent holds
  // the control pipe's write end, and the child blocks on it until it is closed.
  int ready[2], control[2];
  if (::pipe(ready) != 0 || ::pipe(control) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(control[1]);
    {
      // The inner scope makes the server's destructor run before _exit, which runs no destructors.
      vt::test::HttpsTestServer server;
      server.get("/big.deb", [source, size](const httplib::Request&, httplib::Response& res) {
        // The descriptor is shared by every copy of the content provider and closed with the last
        // one. If open fails, it stays -1, pread fails, and the provider reports failure.
        auto fd = std::shared_ptr<int>(new int(::open(source.c_str(), O_RDONLY | O_CLOEXEC)), [](int* p) {
          if (*p >= 0) ::close(*p);
          delete p;
        });
        auto buf = std::make_shared<std::vector<char>>(MiB);
        // Serves `size` bytes in reads of at most 1 MiB at the offset httplib asks for. It returns
        // false when pread returns zero or an error, or when the sink refuses the data.
        res.set_content_provider(size, "application/octet-stream",
                                 [fd, buf](std::size_t offset, std::size_t length, httplib::DataSink& out) {
                                   const ssize_t n = ::pread(*fd, buf->data(), std::min(length, buf->size()),
                                                             static_cast<off_t>(offset));
                                   return n > 0 && out.write(buf->data(), static_cast<std::size_t>(n));
                                 });
      });
      const std::string hello = std::to_string(server.port()) + " " + server.cert_file().string() + "\n";
      if (::write(ready[1], hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) _exit(1);
      char c;
      // Returns only at end of file, which happens when the parent closes its control descriptor
      // or exits, or on a read error.
      while (::read(control[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(control[0]);
  // Reads until a newline, end of file or a full buffer. The zeroed buffer and the reserved last
  // byte keep the text terminated for sscanf.
  char line[4096] = {};
  std::size_t got = 0;
  while (got < sizeof line - 1) {
    const ssize_t n = ::read(ready[0], line + got, sizeof line - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(line, '\n', got)) break;
  }
  ::close(ready[0]);
  // The port starts at 0 and is filled in by sscanf below.
  Server s{pid, control[1], 0, {}};
  char cert[4000] = {};
  // %3999s stops at whitespace, so a certificate path containing a space or longer than 3999
  // characters is cut.
  if (std::sscanf(line, "%d %3999s", &s.port, cert) != 2) die("the server did not start");
  s.cert = cert;
  return s;
}

// Crosses the result pipe as raw bytes, so it must keep only plain fields. A std::string member
// here would send a pointer into the child's memory.
struct EngineRun {
  double seconds = 0;
  double staging_seconds = 0;
  long peak_rss_kib = 0;
  std::uint64_t download_events = 0;
  std::uint64_t verify_events = 0;
  bool ok = false;
};

// One engine run in a child process, so that its peak resident memory is its own.
EngineRun run_engine(const std::string& url_base, const fs::path& cache_dir, const vt::Pkg& pkg, const std::string& cert) {
  std::error_code ec;
  // Removes the cache so that every engine run starts empty and downloads the whole package.
  fs::remove_all(cache_dir, ec);
  fs::create_directories(cache_dir);
  int result[2];
  if (::pipe(result) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(result[0]);
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    CountingSink sink;
    std::vector<vt::VerifiedPackage> verified;
    vt::PackageContext ctx{.base_url = url_base,
                           .cache_dir = cache_dir,
                           .offline_dir = std::nullopt,
                           .app = &sink,
                           .cancel_flag = std::make_shared<std::atomic<bool>>(false),
                           .package_weight = 60,
                           .verified_files = &verified};
    const auto start = Clock::now();
    const auto st = vt::process_package(pkg, 0, 1, ctx);
    // peak_rss_kib stays 0 here; the parent fills it from wait4.
    EngineRun r{seconds_since(start), 0, 0, sink.download, sink.verify, st.has_value()};
    if (!st) std::fprintf(stderr, "bench: engine failed: %s\n", st.error().c_str());
    // The copy into a private folder beside the cache, as the privileged step makes it.
    std::string run_dir = (cache_dir.parent_path() / "run-XXXXXX").string();
    // Staging is timed only after a successful download and a successful mkdtemp. Any other case
    // counts as a failed run.
    if (r.ok && ::mkdtemp(run_dir.data())) {
      const auto staging = Clock::now();
      const auto staged = vt::stage_debs_in_tmp(sink, verified, run_dir);
      r.staging_seconds = seconds_since(staging);
      if (!staged) {
        std::fprintf(stderr, "bench: staging failed: %s\n", staged.error().c_str());
        r.ok = false;
      }
      fs::remove_all(run_dir, ec);
    } else {
      r.ok = false;
    }
    // If the write is short, the child exits 1, which the parent's wait4 check turns into a
    // failure.
    if (::write(result[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  ::close(result[1]);
  EngineRun r;
  // A short read, such as from a child that died before writing, marks the run failed.
  if (::read(result[0], &r, sizeof r) != sizeof r) r.ok = false;
  ::close(result[0]);
  int status = 0;
  rusage usage{};
  // wait4 returns the child's own rusage. ru_maxrss is in KiB on Linux, which is how the printouts
  // read it.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  r.peak_rss_kib = usage.ru_maxrss;
  return r;
}

// Runs a program to its end with its output into `out_file` (or discarded).
bool run_tool(const std::vector<std::string>& argv, const fs::path& out_file = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; standard error stays on the terminal, so curl's -sS errors
  // still show.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks up args[0] on PATH. A nonzero rc means the program could not be started,
  // and no child is waited for.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ToolRun {
  double seconds = 0;
  bool ok = false;
};

// Times the curl download and the openssl hash together. ok requires both tools to exit 0 and the
// digest output to contain the expected hex string.
ToolRun run_tools(const std::string& url, const fs::path& out, const fs::path& digest_out, const std::string& cert,
                  const std::string& expected) {
  std::error_code ec;
  // Removes the previous round's copy so that curl always writes a fresh file.
  fs::remove(out, ec);
  const auto start = Clock::now();
  bool ok = run_tool({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", cert, "-o", out.string(), url}) &&
            run_tool({"openssl", "dgst", "-sha256", out.string()}, digest_out);
  ToolRun r{seconds_since(start), ok};
  if (ok) {
    char buf[512] = {};
    FILE* f = std::fopen(digest_out.c_str(), "r");
    const std::size_t n = f ? std::fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) std::fclose(f);
    r.ok = std::string_view(buf, n).find(expected) != std::string_view::npos;
  }
  return r;
}

// With an even count, it averages the two middle values: {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Both counts must be positive, so each median below has at least one value.
  if (size_mib == 0 || rounds <= 0) die("usage: bench_download_verify [MiB] [rounds]");
  const std::uint64_t size = size_mib * MiB;

  const char* tmp_env = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = (fs::path(tmp_env && *tmp_env ? tmp_env : "/tmp") / "vt-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  const fs::path source = dir / "source.deb";
  std::printf("package: %llu MiB, %d rounds, files in %s\n", static_cast<unsigned long long>(size_mib), rounds,
              dir.c_str());
  write_source(source, size);
  // Also the warm-up: the server then reads the source from the page cache.
  const auto digest = vt::sha256_file(source);
  if (!digest) die("hashing the source failed: " + digest.error());

  // Forks before run_engine or anything else has started a thread, as start_server requires.
  Server server = start_server(source, size);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  const vt::Pkg pkg{.id = "bench",
                    .file = "big.deb",
                    .desc = "bench",
                    .size = size,
                    .sha256 = *digest,
                    .extract = false,
                    .extract_to = "",
                    .strip_components = 0,
                    .modes = {"deb"},
                    .required = false};

  std::vector<double> engine_times, tool_times, staging_times;
  long peak_rss = 0;
  EngineRun last{};
  bool all_ok = true;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which side goes first, so that neither always meets a warmer system.
    for (int side = 0; side < 2; ++side) {
      // In even rounds side 0 runs the engine, so the engine goes first; in odd rounds curl and
      // openssl go first. Rounds 0 and 1 thus run engine then tools, then tools then engine.
      if ((side == 0) == (round % 2 == 0)) {
        const EngineRun r = run_engine(base, dir / "cache", pkg, server.cert);
        all_ok = all_ok && r.ok;
        engine_times.push_back(r.seconds);
        peak_rss = std::max(peak_rss, r.peak_rss_kib);
        // Keeps the latest engine run for the per-run event counts printed at the end.
        last = r;
        staging_times.push_back(r.staging_seconds);
        std::printf("round %d  engine          %7.3f s  staging %6.3f s  peak RSS %6.1f MiB  events: %llu download, %llu verify%s\n",
                    round + 1, r.seconds, r.staging_seconds, static_cast<double>(r.peak_rss_kib) / 1024,
                    static_cast<unsigned long long>(r.download_events),
                    static_cast<unsigned long long>(r.verify_events), r.ok ? "" : "  FAILED");
      } else {
        const ToolRun r = run_tools(base + pkg.file, dir / "curl.deb", dir / "dgst.txt", server.cert, *digest);
        all_ok = all_ok && r.ok;
        tool_times.push_back(r.seconds);
        std::printf("round %d  curl + openssl  %7.3f s%s\n", round + 1, r.seconds, r.ok ? "" : "  FAILED");
      }
      std::fflush(stdout);
    }
  }

  ::close(server.control);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);

  // A ratio above 1 means the engine took longer than curl plus openssl.
  const double e = median(engine_times), t = median(tool_times);
  std::printf("\nmedian wall time: engine %.3f s, curl + openssl %.3f s, ratio %.3f (target at most 1.10)\n", e, t,
              e / t);
  std::printf("engine throughput: %.0f MiB/s for download plus verification\n", static_cast<double>(size_mib) / e);
  const double s = median(staging_times);
  // Guards against a staging median of 0, which is what failed runs record.
  std::printf("staging copy into the run folder: median %.3f s (%.0f MiB/s)\n", s,
              s > 0 ? static_cast<double>(size_mib) / s : 0.0);
  std::printf("peak resident memory of the engine: %.1f MiB (target at most 64 MiB)\n",
              static_cast<double>(peak_rss) / 1024);
  // With 1024 MiB and 16384 download events, for example, this prints 64 KiB per chunk.
  if (last.download_events > 0)
    std::printf("progress events per run: %llu download (about %.0f KiB per chunk), %llu verify (%.0f KiB per read)\n",
                static_cast<unsigned long long>(last.download_events),
                static_cast<double>(size) / static_cast<double>(last.download_events) / 1024,
                static_cast<unsigned long long>(last.verify_events),
                last.verify_events ? static_cast<double>(size) / static_cast<double>(last.verify_events) / 1024 : 0.0);
  if (!all_ok) std::printf("some runs FAILED (see above)\n");
  return all_ok ? 0 : 1;
}
