// The installer process: logging, the version line, the application's assembly,
// the context built on its own thread, then the event loop for the rest of its life.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "logging.hpp"
#include "result.hpp"
#include "webview_app.hpp"

namespace {

// The generated context is one large initialiser; its construction needs more
// stack than a default thread may have.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // Detached installation threads may still be running: skip static destructors.
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

void on_second_instance(const vtfw::AppHandle& app, const std::vector<std::string>& /*argv*/,
                        const std::string& /*cwd*/) {
  auto window = app->get_webview_window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

struct ContextJob {
  vtfw::AssetTable table;
  std::optional<vtfw::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(vtfw::build_app_context(std::move(job->table)));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

vtfw::AppContext build_context_on_large_stack() {
  ContextJob job{vtfw::make_asset_table(), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("failed to create the application context thread with an 8 MiB stack: " + vt::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during its creation: " + job.failure);
  return std::move(*job.context);
}

}  // namespace

int main() {
  vt::log::init();
  vt::log::info("Valtorine Setup v0.1.0");

  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);

  vtfw::Builder builder;
  builder.single_instance(on_second_instance);
  builder.manage(std::make_shared<vt::AppState>(vt::AppState{cancel_flag}));
  builder.invoke_handler(vt::dispatch_command);

  vtfw::AppContext context = build_context_on_large_stack();

  auto status = builder.run(std::move(context));
  if (!status) fatal("应用启动失败: " + status.error());
  end_process(*status);
}
