// Event delivery into a real web view: bursts of "setup-task-progress" payloads
// emitted from a worker thread through the installer's own emitter, received by a
// listener in the page. Prints, per run, the events delivered, whether all arrived in
// order, and the rate from the first emission to the page's report of the last.
// Run under an X server (bench/window_bench.py starts one).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app_context.hpp"
#include "app_sink.hpp"
#include "events.hpp"
#include "webview_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Sink;

int g_count = 100000;
int g_runs = 5;
Clock::time_point g_start;
std::atomic<double> g_emit_seconds{0};
std::vector<double> g_rates;
bool g_all_ok = true;

bool handle(const vtfw::AppHandle& app, const vtfw::InvokeRequest& req, const vtfw::Responder& responder) {
  if (req.command == "plan") {
    responder.resolve("{\"count\":" + std::to_string(g_count) + ",\"runs\":" + std::to_string(g_runs) + "}");
  } else if (req.command == "burst") {
    g_start = Clock::now();
    std::thread([app] {
      Sink sink(app);
      const std::uint64_t total = static_cast<std::uint64_t>(g_count) * 65536;
      for (int i = 0; i < g_count; ++i) {
        vt::TaskProgressEvent e{"valtorine-gateway", "download", static_cast<std::uint64_t>(i) * 65536, total,
                                100.0 * i / g_count, 12.5 + i % 7};
        vt::emit_task_progress(sink, std::move(e));
      }
      g_emit_seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
    }).detach();
    responder.resolve("null");
  } else if (req.command == "run_done") {
    double seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
    auto v = boost::json::parse(req.args_json).as_object();
    auto received = v.at("received").to_number<long>();
    bool in_order = v.at("in_order").as_bool();
    bool ok = received == g_count && in_order;
    g_all_ok = g_all_ok && ok;
    double rate = received / seconds;
    g_rates.push_back(rate);
    std::printf("run %zu: %ld of %d events in %.3f s (emitting took %.3f s): %.0f events/s%s\n", g_rates.size(),
                received, g_count, seconds, g_emit_seconds.load(), rate,
                ok ? ", in order, none lost" : ", LOST OR OUT OF ORDER");
    std::fflush(stdout);
    responder.resolve("null");
  } else if (req.command == "finished") {
    std::vector<double> r = g_rates;
    std::sort(r.begin(), r.end());
    if (!r.empty())
      std::printf("events: median %.0f events/s over %zu runs of %d%s\n", r[r.size() / 2],
                  r.size(), g_count, g_all_ok ? "" : "; SOME RUNS LOST EVENTS");
    std::fflush(stdout);
    app->exit(g_all_ok ? 0 : 1);
    responder.resolve("null");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_count = std::max(1, std::atoi(argv[1]));
  if (argc > 2) g_runs = std::max(1, std::atoi(argv[2]));
  vtfw::Builder builder;
  builder.invoke_handler(handle);
  auto status = builder.run(vtfw::build_app_context(vtfw::make_asset_table()));
  if (!status) {
    std::fprintf(stderr, "bench_event_burst: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
