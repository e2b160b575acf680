// Routing of the page's commands and the two spawned ones; needs the window layer.
#include <thread>

#include "app_state.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "install_task.hpp"
#include "manifest.hpp"
#include "webview_app.hpp"

namespace vt {
namespace {

// Hands the installation's events to the page through the running application.
class AppEventSink final : public EventSink {
 public:
  // Holds the AppHandle, so the application stays alive for as long as the installation thread
  // keeps the sink.
  explicit AppEventSink(vtfw::AppHandle app) : app_(std::move(app)) {}
  void emit_event(std::string_view name, std::string payload_json) override {
    app_->emit(name, std::move(payload_json));
  }

 private:
  vtfw::AppHandle app_;
};

constexpr const char* NULL_ANSWER = "null";

void fetch_manifest(CommandReply reply) {
  // A detached thread does the fetch off the calling thread; the reply is answered from there.
  std::thread([reply = std::move(reply)] {
    auto manifest = fetch_online_manifest();
    if (manifest)
      reply.resolve(manifest_to_json(*manifest));
    else
      reply.reject(manifest.error());
  }).detach();
}

// The arguments are decoded on the spawned thread, like the rest of the command.
void start_install(vtfw::AppHandle app, std::string args_json, CommandReply reply) {
  std::thread([app = std::move(app), args_json = std::move(args_json), reply = std::move(reply)] {
    auto state = app->state<AppState>();
    // state<AppState>() is null when the builder never managed an AppState.
    if (!state) {
      reply.reject("state not managed: AppState");
      return;
    }
    auto args = decode_start_install_args(args_json);
    if (!args) {
      reply.reject(vtfw::invalid_args_error("args", "start_install", args.error()));
      return;
    }
    CancelFlag flag = state->cancel_flag;
    // The flag is reset before the task starts, so a cancel from an earlier run does not stop this
    // one; a cancel that arrives before this reset is overwritten.
    flag->store(false, std::memory_order_relaxed);
    // The installation runs on its own detached thread. The page's promise resolves as soon as it
    // is started, and progress arrives as events through the sink.
    std::thread(install_task, std::make_shared<AppEventSink>(app), std::move(args->mode), args->gateway_port, flag)
        .detach();
    reply.resolve(NULL_ANSWER);
  }).detach();
}

void cancel_install(const vtfw::AppHandle& app, const CommandReply& reply) {
  // Resolves even when no state is managed; it only sets the flag shared with any running task.
  if (auto state = app->state<AppState>()) state->cancel_flag->store(true, std::memory_order_relaxed);
  reply.resolve(NULL_ANSWER);
}

void launch(std::string_view args_json, const CommandReply& reply) {
  // The target is decoded and launched on the calling thread, unlike the two spawned commands.
  auto target = decode_launch_target(args_json);
  if (!target) {
    reply.reject(vtfw::invalid_args_error("target", "launch_app", target.error()));
    return;
  }
  if (auto st = launch_app(*target); !st) {
    reply.reject(st.error());
    return;
  }
  reply.resolve(NULL_ANSWER);
}

}  // namespace

bool dispatch(const vtfw::AppHandle& app, std::string_view command, std::string args_json, CommandReply reply) {
  if (command == "fetch_manifest") {
    fetch_manifest(std::move(reply));
  } else if (command == "start_install") {
    start_install(app, std::move(args_json), std::move(reply));
  } else if (command == "cancel_install") {
    cancel_install(app, reply);
  } else if (command == "launch_app") {
    launch(args_json, reply);
  } else if (command == "exit_setup") {
    // exit only asks the event loop to end, so the reply is still given afterwards.
    app->exit(0);
    reply.resolve(NULL_ANSWER);
  } else if (command == "check_system") {
    reply.resolve(check_system_result().to_json());
  } else {
    // False lets the caller reject the request with command_not_found_error.
    return false;
  }
  return true;
}

bool dispatch_command(const vtfw::AppHandle& app, const vtfw::InvokeRequest& request,
                      const vtfw::Responder& responder) {
  // Adapts the Responder to a CommandReply; each lambda holds its own copy of the responder, which
  // answers only once.
  return dispatch(app, request.command, request.args_json,
                  CommandReply{[responder](std::string json) { responder.resolve(std::move(json)); },
                               [responder](std::string text) { responder.reject(std::move(text)); }});
}

}  // namespace vt
