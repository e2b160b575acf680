// The layer's own commands that a page may call once the access list admits them:
// events (listen, unlisten, emit, emit_to), four window operations and a few
// read-only window and application queries. The other admitted ones are rejected
// as not supported.
#include <boost/json.hpp>
#include <cstdint>
#include <string_view>

#include "access_list.hpp"
#include "app_impl.hpp"
#include "json_text.hpp"

namespace vtfw {
namespace {

namespace json = boost::json;

// One request's context plus its decoded argument object. Every helper that returns nothing has
// already rejected through the responder, so callers simply return.
struct Call {
  AppImpl& app;
  WindowImpl& window;
  const InvokeRequest& request;
  const Responder& responder;
  json::object args;

  void invalid(std::string_view key, std::string_view reason) const {
    responder.reject(invalid_args_error(key, request.command, reason));
  }

  // A required text member; rejects the call and gives nothing when it is missing.
  std::optional<std::string> text(std::string_view key) const {
    const json::value* v = args.if_contains(key);
    if (v == nullptr) {
      // For key "event" the page sees the reason "missing field `event`".
      invalid(key, "missing field `" + std::string(key) + "`");
      return std::nullopt;
    }
    if (!v->is_string()) {
      invalid(key, "invalid type: expected a string");
      return std::nullopt;
    }
    return std::string(v->get_string());
  }

  std::optional<std::uint64_t> handler_id() const {
    const json::value* v = args.if_contains("handler");
    if (v == nullptr) {
      invalid("handler", "missing field `handler`");
      return std::nullopt;
    }
    if (v->is_uint64()) return v->get_uint64();
    // A parsed integer may arrive as either unsigned or signed, so both are accepted as long as
    // the value is not negative.
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    invalid("handler", "invalid type: expected a non-negative integer");
    return std::nullopt;
  }

  // The window a window command is about: `label` when given, else the caller's own.
  std::shared_ptr<WindowImpl> target_window() const {
    // Defaults to the caller's window; a `label` that is present but not a string rejects the call
    // instead of falling back.
    std::string label = window.label();
    if (const json::value* v = args.if_contains("label")) {
      if (!v->is_string()) {
        invalid("label", "invalid type: expected a string");
        return nullptr;
      }
      label = std::string(v->get_string());
    }
    auto target = app.find_window(label);
    // A window without a GTK window counts as not found, so the callers' GTK calls always get a
    // real window.
    if (!target || target->gtk_window() == nullptr) {
      responder.reject("window \"" + label + "\" not found");
      return nullptr;
    }
    return target;
  }

  std::string payload() const {
    const json::value* v = args.if_contains("payload");
    // A missing payload becomes JSON null; a present one is re-serialized from the parsed value.
    return v == nullptr ? std::string("null") : json::serialize(*v);
  }
};

std::string json_bool(bool b) { return b ? "true" : "false"; }

void event_command(Call& c, std::string_view op) {
  auto event = c.text("event");
  if (!event) return;
  EventOutbox& outbox = c.app.outbox();
  if (op == "listen" || op == "unlisten") {
    auto handler = c.handler_id();
    if (!handler) return;
    // The name is checked here, before the outbox call, so a bad name rejects the promise instead
    // of being dropped silently.
    if (!vt::is_valid_event_name(*event)) {
      c.invalid("event", "an event name holds only letters, digits, `-`, `/`, `:` and `_`");
      return;
    }
    if (op == "listen")
      outbox.listen(c.window.id(), *event, *handler);
    else
      outbox.unlisten(c.window.id(), *event, *handler);
    c.responder.resolve("null");
    return;
  }
  // Every op other than listen and unlisten is handled as an emit; only emit_to reads a `target`
  // label, and without one the event goes to all listening views.
  std::optional<std::string> target;
  if (op == "emit_to") {
    target = c.text("target");
    if (!target) return;
  }
  // The rejection names the `event` field.
  if (!outbox.emit(*event, c.payload(), target)) {
    c.invalid("event", "an event name holds only letters, digits, `-`, `/`, `:` and `_`");
    return;
  }
  c.responder.resolve("null");
}

void window_command(Call& c, std::string_view op) {
  using Operation = bool (WindowImpl::*)();
  // The four operations take no arguments and are called through member pointers; their bool
  // results are not passed on, and the page always gets null.
  static const std::pair<std::string_view, Operation> OPERATIONS[] = {
      {"show", &WindowImpl::show},
      {"hide", &WindowImpl::hide},
      {"set_focus", &WindowImpl::set_focus},
      {"unminimize", &WindowImpl::unminimize},
  };
  for (const auto& [name, operation] : OPERATIONS) {
    if (op != name) continue;
    auto target = c.target_window();
    if (!target) return;
    ((*target).*operation)();
    c.responder.resolve("null");
    return;
  }

  static constexpr std::string_view QUERIES[] = {"title", "inner_size", "scale_factor", "is_resizable",
                                                 "is_visible", "is_minimized"};
  // Ops that are neither operations nor queries are rejected before the target lookup, so an
  // unknown command is reported as unsupported rather than as a missing window.
  if (std::ranges::find(QUERIES, op) == std::end(QUERIES)) {
    c.responder.reject(unsupported_error(c.request.command));
    return;
  }
  auto target = c.target_window();
  if (!target) return;
  GtkWindow* w = target->gtk_window();
  // GTK's integer scale factor. inner_size multiplies the logical size by it: 800×600 at scale 2
  // answers {"width":1600,"height":1200}.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (op == "title") {
    const char* title = gtk_window_get_title(w);
    // A null title becomes "", so the answer is always a JSON string.
    c.responder.resolve(vt::json::quote(title ? title : ""));
  } else if (op == "inner_size") {
    // Physical pixels, like scale_factor's counterpart in the page.
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    c.responder.resolve("{\"width\":" + std::to_string(width * scale) + ",\"height\":" +
                        std::to_string(height * scale) + "}");
  } else if (op == "scale_factor") {
    c.responder.resolve(std::to_string(scale));
  } else if (op == "is_resizable") {
    c.responder.resolve(json_bool(gtk_window_get_resizable(w)));
  } else if (op == "is_visible") {
    c.responder.resolve(json_bool(gtk_widget_get_visible(GTK_WIDGET(w))));
  } else {
    // Minimized is read from the GDK window state; a window with no GdkWindow yet reports false.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    bool iconified = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    c.responder.resolve(json_bool(iconified));
  }
}

void app_command(Call& c, std::string_view op) {
  const AppSettings& s = c.app.context().settings;
  // These answers come from the build-time settings, quoted as JSON strings.
  if (op == "name")
    c.responder.resolve(vt::json::quote(s.product_name));
  else if (op == "version")
    c.responder.resolve(vt::json::quote(s.version));
  else if (op == "identifier")
    c.responder.resolve(vt::json::quote(s.identifier));
  else
    c.responder.reject(unsupported_error(c.request.command));
}

}  // namespace

void run_builtin_command(AppImpl& app, WindowImpl& window, const InvokeRequest& request, const Responder& responder) {
  std::string_view name = request.command;
  // "window:show" splits into area "window" and op "show". Without a colon, find gives npos, and
  // npos + 1 wraps to 0, so area and op are both the whole name.
  std::size_t colon = name.find(':');
  std::string_view area = name.substr(0, colon);
  std::string_view op = name.substr(colon + 1);

  boost::system::error_code ec;
  // The arguments must parse to a JSON object before any area runs; a parse failure reports the
  // error code's message.
  json::value parsed = json::parse(request.args_json, ec);
  if (ec || !parsed.is_object()) {
    responder.reject(invalid_args_error("args", request.command, ec ? ec.message() : "expected an object"));
    return;
  }
  Call call{app, window, request, responder, std::move(parsed.as_object())};
  if (area == "event")
    event_command(call, op);
  else if (area == "window")
    window_command(call, op);
  else if (area == "app")
    app_command(call, op);
  else
    responder.reject(unsupported_error(request.command));
}

}  // namespace vtfw
