#pragma once
// A small desktop web-view application layer: one GtkApplication that is unique on
// the user's session bus, web-view windows showing pages from an embedded asset
// table, a bridge from page to native code (commands with JSON arguments and a
// promise-style answer) and from native code to the page (broadcast events),
// managed state and an exit request. It knows nothing about what the program does.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace vtfw {

// ---- Application context (generated at build time from the configuration) ----

struct WindowSettings {
  std::string label;
  std::string url;  // application-relative page, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain name; names the single-instance service
  std::vector<WindowSettings> windows;
};

struct AppIdentity {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // width * height * 4 bytes, rows top to bottom
};

// Which of the layer's own built-in commands a window's own pages may call.
struct PermissionSet {
  std::vector<std::string> windows;   // window labels admitted
  std::vector<std::string> commands;  // built-in command identifiers admitted
  // Decided by check_builtin_access (access_list.hpp), which also needs the page.
};

// The embedded pages: key ("/index.html") to a Brotli-compressed body.
class AssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::string_view brotli;
    std::string_view mime;
  };
  explicit AssetTable(std::vector<Entry> entries = {});
  // The decompressed bytes of the entry whose key equals `key`, or nothing.
  // Decompresses on every call; keeps no state between calls.
  std::optional<std::string> lookup(std::string_view key) const;
  std::optional<std::string_view> mime_type(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string_view> keys() const;

 private:
  std::vector<Entry> entries_;
};

struct AppContext {
  AppSettings settings;
  WindowIcon icon;
  AppIdentity identity;
  PermissionSet permissions;
  std::string_view bridge_script;
  AssetTable assets;
};

// ---- Running application ----

class App;
using AppHandle = std::shared_ptr<App>;

// One page request for a command.
struct InvokeRequest {
  std::string command;
  std::string args_json;  // the argument object as JSON text; "{}" when the page passed none
  std::string window_label;
};

// The means to answer one request; copyable, callable from any thread, answers once
// (later calls are ignored). The answer is delivered to the page on the main thread.
class Responder {
 public:
  Responder() = default;
  void resolve(std::string json_value) const;  // the command's JSON answer ("null" for none)
  void reject(std::string error_text) const;   // rejects the page's promise with this text

  struct State;
  explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// The layer's own text for an argument that cannot be decoded.
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason);
// The layer's own text for a command nobody handles.
std::string command_not_found_error(std::string_view command);

// A window seen from native code. Requests are carried out on the main thread;
// they may be made from any thread.
class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;
  virtual std::string label() const = 0;
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool set_focus() = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Broadcasts one event with its JSON payload to every listener of that name in every
  // web view, in emission order. Callable from any thread; never blocks on the page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asks the event loop to end the process with this status.
  virtual void exit(int code) = 0;
  virtual std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) = 0;

  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  std::map<std::type_index, std::shared_ptr<void>> states_;
  friend class Builder;
};

// Returns whether it handled the command; an unhandled one is rejected with
// command_not_found_error. Runs on the main thread.
using CommandHandler = std::function<bool(const AppHandle&, const InvokeRequest&, const Responder&)>;
using SecondInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& single_instance(SecondInstanceCallback callback);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);

  // Builds the application (registering the single-instance guard: a second process
  // hands over to the first and gets status 0 here) and runs the event loop, which
  // opens the context's windows. Returns the process's exit status, or an error text
  // when building failed before the loop started.
  std::expected<int, std::string> run(AppContext context);

 private:
  SecondInstanceCallback second_instance_;
  CommandHandler handler_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vtfw
