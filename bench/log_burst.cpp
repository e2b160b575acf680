// Log bursts into the real wizard page: the installer's page and bridge on the same
// web-view layer, with a command handler that answers the page's start-up commands
// and, when the page starts the installation, emits one burst of "setup-log" lines
// from a worker thread through the installer's own emitter. bench/log_probe.js walks
// the page to its progress step for each burst and reports when the last line is
// shown at the end of the scrolled log box. After an untimed warm-up burst it prints
// one line per burst:
//
//     burst LINES run K: shown after S s (U us per line), N lines in the box, the last one in view
//     burst LINES run K: CUT, not shown within LIMIT s
//
// A burst that is cut ends the program: the page is still busy with it.
//
//     bench_log_burst SIZES RUNS LIMIT     e.g. 1000,10000,100000 3 10
// Run under an X server (bench/window_bench.py starts one).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app_context.hpp"
#include "app_sink.hpp"
#include "bridge_script.hpp"
#include "events.hpp"
#include "json_out.hpp"
#include "webview_app.hpp"

namespace bench {
extern const std::string_view LOG_PROBE_SCRIPT;
}

namespace {

using Clock = std::chrono::steady_clock;
using bench::Sink;

// Lines like the install script's output after a large apt-get or dpkg run (sent
// indented, as the privileged step sends them), each one different.
std::string line_text(int lines, int i) {
  return "  Unpacking valtorine-gateway-part-" + std::to_string(i % 97) + " (0.1.0-" + std::to_string(lines) +
         ") over (0.0.9) ... line " + std::to_string(i + 1) + " of " + std::to_string(lines);
}

struct Burst {
  int lines;
  int run;
};

std::vector<Burst> g_plan;
std::size_t g_next = 0;
double g_limit = 10;
Clock::time_point g_start;

std::mutex g_mu;
std::condition_variable g_cv;
std::size_t g_shown = 0;  // bursts reported shown, for the watchdog

bool handle(const vtfw::AppHandle& app, const vtfw::InvokeRequest& req, const vtfw::Responder& responder) {
  if (req.command == "check_system") {
    responder.resolve(R"({"ostree":false,"pkexec":true,"bash":true})");
  } else if (req.command == "fetch_manifest") {
    responder.reject("no manifest in this benchmark");
  } else if (req.command == "bench_plan") {
    if (g_next >= g_plan.size()) {
      responder.resolve(R"({"lines":0})");
      app->exit(0);
    } else {
      const Burst& b = g_plan[g_next];
      responder.resolve("{\"lines\":" + std::to_string(b.lines) + ",\"last\":" +
                        vt::json::quote(line_text(b.lines, b.lines - 1)) + "}");
    }
  } else if (req.command == "start_install") {
    responder.resolve("null");
    if (g_next >= g_plan.size()) return true;
    const Burst b = g_plan[g_next];
    const std::size_t index = g_next;
    g_start = Clock::now();
    std::thread([app, b] {
      Sink sink(app);
      for (int i = 0; i < b.lines; ++i) vt::emit_setup_log(sink, line_text(b.lines, i));
    }).detach();
    std::thread([app, b, index] {
      std::unique_lock lock(g_mu);
      if (g_cv.wait_for(lock, std::chrono::duration<double>(g_limit), [index] { return g_shown > index; })) return;
      std::printf("burst %d run %d: CUT, not shown within %.0f s\n", b.lines, b.run, g_limit);
      std::fflush(stdout);
      app->exit(3);
    }).detach();
  } else if (req.command == "bench_shown") {
    double seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
    const Burst& b = g_plan[g_next];
    const auto report = boost::json::parse(req.args_json).as_object();
    const long shown = report.at("lines").to_number<long>();
    const bool in_view = report.at("in_view").as_bool();
    if (b.run == 0)
      std::printf("warm-up burst of %d lines: shown after %.3f s\n", b.lines, seconds);
    else
      std::printf("burst %d run %d: shown after %.3f s (%.2f us per line), %ld lines in the box, the last one %s\n",
                  b.lines, b.run, seconds, seconds * 1e6 / b.lines, shown, in_view ? "in view" : "NOT IN VIEW");
    std::fflush(stdout);
    {
      std::lock_guard lock(g_mu);
      g_shown = ++g_next;
    }
    g_cv.notify_all();
    responder.resolve("null");
  } else if (req.command == "cancel_install" || req.command == "launch_app" || req.command == "exit_setup") {
    responder.resolve("null");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = argc > 1 ? argv[1] : "1000,10000,100000";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (argc > 3) g_limit = std::max(1.0, std::atof(argv[3]));
  std::stringstream list(sizes);
  // The first page load of a process is slower than any later one (fonts, caches, the
  // script engine): a small burst first, reported apart.
  g_plan.push_back(Burst{100, 0});
  for (std::string item; std::getline(list, item, ',');)
    for (int r = 1; r <= runs; ++r) g_plan.push_back(Burst{std::max(1, std::atoi(item.c_str())), r});

  static const std::string bridge = std::string(vtfw::BRIDGE_SCRIPT) + "\n" + std::string(bench::LOG_PROBE_SCRIPT);
  vtfw::AppContext context = vtfw::build_app_context(vtfw::make_asset_table());
  context.bridge_script = bridge;
  vtfw::Builder builder;
  builder.invoke_handler(handle);
  auto status = builder.run(std::move(context));
  if (!status) {
    std::fprintf(stderr, "bench_log_burst: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
