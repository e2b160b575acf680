#pragma once
// The running application behind App and WebviewWindow; shared by application.cpp
// and builtin_commands.cpp only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_outbox.hpp"
#include "webview_app.hpp"

namespace vtfw {

struct Responder::State {
  std::weak_ptr<EventOutbox> outbox;
  EventOutbox::ViewId view = 0;
  std::uint64_t generation = 0;
  std::uint64_t request = 0;
  std::string command;
  std::atomic<bool> answered{false};

  State(std::weak_ptr<EventOutbox> o, EventOutbox::ViewId v, std::uint64_t g, std::uint64_t r, std::string c)
      : outbox(std::move(o)), view(v), generation(g), request(r), command(std::move(c)) {}
  // A request nobody answered would leave the page's promise pending for ever.
  ~State();
};

class AppImpl;

class WindowImpl final : public WebviewWindow, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(std::string label, EventOutbox::ViewId id, std::thread::id main_thread)
      : label_(std::move(label)), id_(id), main_thread_(main_thread) {}

  std::string label() const override { return label_; }
  bool unminimize() override;
  bool show() override;
  bool hide() override;
  bool set_focus() override;

  EventOutbox::ViewId id() const { return id_; }
  // Main thread only; null once the window is gone.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  void attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  using Operation = void (*)(GtkWindow*);
  // Carried out at once on the main thread, otherwise handed to the main loop.
  bool request(Operation op);

  std::string label_;
  EventOutbox::ViewId id_;
  std::thread::id main_thread_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class AppImpl final : public App, public std::enable_shared_from_this<AppImpl> {
 public:
  AppImpl(AppContext context, CommandHandler handler, SecondInstanceCallback second_instance,
          std::map<std::type_index, std::shared_ptr<void>> states);

  void emit(std::string_view event, std::string payload_json) override;
  void exit(int code) override;
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) override;

  std::expected<int, std::string> run();

  // Main thread.
  void handle_request(WindowImpl& window, std::string_view document, std::uint64_t request, std::string command,
                      std::string args_json);
  void open_windows();
  void second_instance(const std::vector<std::string>& argv, const std::string& cwd);
  void deliver_outbox();
  std::shared_ptr<WindowImpl> find_window(std::string_view label);
  void forget_window(EventOutbox::ViewId id);

  const AppContext& context() const { return context_; }
  EventOutbox& outbox() { return *outbox_; }

 private:
  void create_window(const WindowSettings& settings);
  WebKitWebContext* web_context();

  AppContext context_;
  CommandHandler handler_;
  SecondInstanceCallback second_instance_;
  std::shared_ptr<EventOutbox> outbox_;
  std::thread::id main_thread_;
  GtkApplication* gtk_app_ = nullptr;
  bool windows_opened_ = false;
  WebKitWebContext* web_context_ = nullptr;  // lives as long as the process
  std::atomic<int> exit_code_{0};

  mutable std::mutex windows_mu_;
  std::vector<std::shared_ptr<WindowImpl>> windows_;
  EventOutbox::ViewId next_view_ = 1;
};

// The layer's own commands ("event:listen", "window:show", …), already admitted by
// the access list; those it does not carry out are rejected as not supported.
void run_builtin_command(AppImpl& app, WindowImpl& window, const InvokeRequest& request, const Responder& responder);

}  // namespace vtfw
