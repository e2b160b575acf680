// The GtkApplication (unique on the session bus), its windows and web views, the
// asset scheme, the page's requests and the main-loop side of answers and events.
#include <glib.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "access_list.hpp"
#include "app_impl.hpp"

// A GtkApplication that hands the second process's real arguments to the first as
// platform data, so that GApplication itself is given no arguments to interpret.
G_BEGIN_DECLS
#define VTFW_TYPE_APPLICATION (vtfw_application_get_type())
G_DECLARE_FINAL_TYPE(VtfwApplication, vtfw_application, VTFW, APPLICATION, GtkApplication)
G_END_DECLS

struct _VtfwApplication {
  // GObject needs the parent instance as the first member; the type adds no state of its own.
  GtkApplication parent_instance;
};

// Also defines vtfw_application_parent_class, through which the override below chains up.
G_DEFINE_TYPE(VtfwApplication, vtfw_application, GTK_TYPE_APPLICATION)

namespace {

// Written by add_platform_data as a bytestring array and read back as "^aay" in
// command_line_arguments; both sides must use the same key and type.
constexpr const char* ARGV_PLATFORM_KEY = "vtfw-argv";
constexpr const char* MESSAGE_CHANNEL = "vtfw";

// Splits the NUL-separated command line: "a\0\0b\0" gives "a", "", "b", with no empty entry after
// the final NUL. An unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    // Stepping past the NUL ends the loop exactly at the trailing terminator, since start then
    // equals the size.
    start = end + 1;
  }
  return out;
}

}  // namespace

static void vtfw_application_add_platform_data(GApplication* app, GVariantBuilder* builder) {
  // Chaining up first keeps GApplication's own platform data, such as the working directory,
  // beside the added arguments.
  G_APPLICATION_CLASS(vtfw_application_parent_class)->add_platform_data(app, builder);
  std::vector<std::string> args = own_arguments();
  std::vector<const char*> ptrs;
  for (const auto& a : args) ptrs.push_back(a.c_str());
  // ptrs points into args, which lives until the function returns; a bytestring array carries
  // arguments that are not valid UTF-8 unchanged.
  g_variant_builder_add(builder, "{sv}", ARGV_PLATFORM_KEY,
                        g_variant_new_bytestring_array(ptrs.data(), static_cast<gssize>(ptrs.size())));
}

static void vtfw_application_class_init(VtfwApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->add_platform_data = vtfw_application_add_platform_data;
}

static void vtfw_application_init(VtfwApplication*) {}

namespace vtfw {

// ---- Responder ----

Responder::State::~State() {
  // Whichever of resolve, reject or this destructor flips answered first is the only one that
  // reaches the page. The destructor runs when the last Responder sharing the state is dropped.
  if (answered.exchange(true)) return;
  // Once the outbox has been destroyed the lock fails and no rejection is sent.
  if (auto o = outbox.lock()) o->reject(view, generation, request, "Command " + command + " ended without an answer");
}

void Responder::resolve(std::string json_value) const {
  // A Responder without state, or one already answered, does nothing.
  if (!state_ || state_->answered.exchange(true)) return;
  if (auto o = state_->outbox.lock()) o->resolve(state_->view, state_->generation, state_->request, json_value);
}

void Responder::reject(std::string error_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (auto o = state_->outbox.lock()) o->reject(state_->view, state_->generation, state_->request, error_text);
}

// ---- Windows ----

namespace {

struct PendingOperation {
  // The shared pointer keeps the WindowImpl alive until the main loop runs or discards the
  // operation.
  std::shared_ptr<WindowImpl> window;
  void (*op)(GtkWindow*);
};

gboolean run_pending_operation(gpointer data) {
  auto* p = static_cast<PendingOperation*>(data);
  // After detach the GTK window is null, so an operation queued before the window closed becomes a
  // no-op.
  if (GtkWindow* w = p->window->gtk_window()) p->op(w);
  return G_SOURCE_REMOVE;
}

// The destroy notify frees the record whether or not the operation ran.
void delete_pending_operation(gpointer data) { delete static_cast<PendingOperation*>(data); }

}  // namespace

bool WindowImpl::request(Operation op) {
  if (std::this_thread::get_id() == main_thread_) {
    // On the main thread the result says whether the window still exists.
    if (window_ == nullptr) return false;
    op(window_);
    return true;
  }
  // Off the main thread the operation is only queued on the default main context, and true reports
  // that, not its outcome.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_pending_operation,
                             new PendingOperation{shared_from_this(), op}, delete_pending_operation);
  return true;
}

bool WindowImpl::unminimize() {
  // Each captureless lambda converts to the plain function pointer that request expects.
  return request([](GtkWindow* w) { gtk_window_deiconify(w); });
}
bool WindowImpl::show() {
  return request([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
bool WindowImpl::hide() {
  return request([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
bool WindowImpl::set_focus() {
  return request([](GtkWindow* w) { gtk_window_present(w); });
}

// ---- Application ----

AppImpl::AppImpl(AppContext context, CommandHandler handler, SecondInstanceCallback second_instance,
                 std::map<std::type_index, std::shared_ptr<void>> states)
    : context_(std::move(context)), handler_(std::move(handler)), second_instance_(std::move(second_instance)) {
  // states_ is not declared in AppImpl, so it is inherited and is assigned here rather than in the
  // initializer list.
  states_ = std::move(states);
}

void AppImpl::emit(std::string_view event, std::string payload_json) {
  // Events emitted before run() has created the outbox are dropped.
  if (outbox_) outbox_->emit(event, payload_json);
}

namespace {
gboolean quit_application(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_REMOVE;
}
}  // namespace

void AppImpl::exit(int code) {
  // The code is kept even before run(); the primary instance returns it from run().
  exit_code_.store(code);
  // Carried out by the loop after the current command has returned.
  if (gtk_app_ != nullptr)
    g_idle_add_full(G_PRIORITY_DEFAULT, quit_application, g_object_ref(gtk_app_), g_object_unref);
}

std::shared_ptr<WebviewWindow> AppImpl::get_webview_window(std::string_view label) { return find_window(label); }

// A linear search under the lock; with duplicate labels the first window created wins.
std::shared_ptr<WindowImpl> AppImpl::find_window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

void AppImpl::forget_window(EventOutbox::ViewId id) {
  // The outbox forgets the view before the window list does.
  outbox_->remove_view(id);
  std::lock_guard lock(windows_mu_);
  std::erase_if(windows_, [id](const auto& w) { return w->id() == id; });
}

void AppImpl::second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  if (!second_instance_) return;
  // Exceptions are caught here, so none unwinds out through GLib's C signal emission.
  try {
    second_instance_(shared_from_this(), argv, cwd);
  } catch (const std::exception& e) {
    g_warning("the second-instance callback failed: %s", e.what());
  } catch (...) {
    g_warning("the second-instance callback failed");
  }
}

namespace {

struct DrainRef {
  // A weak pointer, so a queued drain neither keeps the application alive nor touches it after
  // destruction.
  std::weak_ptr<AppImpl> app;
};

gboolean drain_outbox(gpointer data) {
  if (auto app = static_cast<DrainRef*>(data)->app.lock()) app->deliver_outbox();
  return G_SOURCE_REMOVE;
}

void delete_drain_ref(gpointer data) { delete static_cast<DrainRef*>(data); }

// The evaluation result is never used; a failure is only logged and the delivery is not retried.
void evaluation_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    g_debug("a delivery into the page failed: %s", error->message);
    g_error_free(error);
  }
}

}  // namespace

void AppImpl::deliver_outbox() {
  // Each queued script is matched to its window by view id. Scripts for a window that has gone, or
  // whose view is detached, are dropped.
  for (auto& [id, script] : outbox_->take()) {
    std::shared_ptr<WindowImpl> window;
    {
      std::lock_guard lock(windows_mu_);
      for (const auto& w : windows_)
        if (w->id() == id) window = w;
    }
    if (!window || window->web_view() == nullptr) continue;
    // The script runs outside windows_mu_, so the lock is never held across a call into WebKit.
    webkit_web_view_evaluate_javascript(window->web_view(), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, evaluation_done, nullptr);
  }
}

void AppImpl::handle_request(WindowImpl& window, std::string_view document, std::uint64_t request,
                             std::string command, std::string args_json) {
  WebKitWebView* view = window.web_view();
  if (view == nullptr) return;
  // The generation ties the answer to the document that asked; the outbox returns it from the
  // document string the page sent.
  std::uint64_t generation = outbox_->enter_document(window.id(), document);
  // If no path below answers and no copy is kept, the state's destructor rejects the request when
  // it goes out of scope.
  Responder responder(std::make_shared<Responder::State>(outbox_, window.id(), generation, request, command));
  InvokeRequest req{std::move(command), std::move(args_json), window.label()};
  // Shown whole: a name cut at a NUL would read as the command it was not.
  std::string shown_name;
  // Example: a command "echo\0x" is logged as echo\0x rather than echo.
  for (char c : req.command) shown_name += c == '\0' ? std::string("\\0") : std::string(1, c);
  g_debug("request %s from window \"%s\"", shown_name.c_str(), req.window_label.c_str());

  const char* uri = webkit_web_view_get_uri(view);
  // The view's current address is checked, not the one the message claims. Before any load it is
  // null, which gives "" and is never an own page.
  std::string page = uri ? uri : "";
  // Built-ins are checked against the access list and never reach the program's handler.
  if (is_builtin_command(req.command)) {
    Access access = check_builtin_access(context_.permissions, req.window_label, page, req.command);
    if (access != Access::Admitted) {
      responder.reject(refusal_error(access, req.command, req.window_label));
      return;
    }
    run_builtin_command(*this, window, req, responder);
    return;
  }
  // The navigation policy keeps other pages out; should one show all the same, it gets
  // the bridge like any page, but none of the program's commands.
  if (!is_own_page(page)) {
    responder.reject(refusal_error(Access::ForeignPage, req.command, req.window_label));
    return;
  }

  bool handled = false;
  try {
    // A missing handler leaves handled false, so the request is rejected as not found.
    if (handler_) handled = handler_(shared_from_this(), req, responder);
  } catch (const std::exception& e) {
    // If the handler had already answered before throwing, this reject is ignored because answered
    // is set.
    responder.reject("Command " + req.command + " failed: " + e.what());
    return;
  } catch (...) {
    responder.reject("Command " + req.command + " failed");
    return;
  }
  // A handler that returns true without answering leaves the rejection to the state's destructor.
  if (!handled) responder.reject(command_not_found_error(req.command));
}

namespace {

struct ViewRef {
  // A raw pointer to the application; the window is weak, so a message or destroy arriving after
  // the window has been dropped does nothing.
  AppImpl* app;
  std::weak_ptr<WindowImpl> window;
};

void delete_view_ref(gpointer data, GClosure*) { delete static_cast<ViewRef*>(data); }

// A string of the page's message, whole. The engine's C string ends at the first NUL, and
// its bytes at the first lone surrogate, so that "echo\0x" or "echo\uD800x" would read as
// "echo": the bytes are taken with their length, after each lone surrogate (which no UTF-8
// text can hold) has become U+FFFD. The message's values live in a context of the native
// side's own, not in the page.
std::string whole_text(JSCValue* value) {
  // When the call fails or does not return a string, the original value is converted instead.
  JSCValue* well_formed = jsc_value_object_invoke_method(value, "toWellFormed", G_TYPE_NONE);
  JSCValue* source = well_formed != nullptr && jsc_value_is_string(well_formed) ? well_formed : value;
  GBytes* bytes = jsc_value_to_string_as_bytes(source);
  std::string text;
  if (bytes != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data != nullptr) text.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (well_formed != nullptr) g_object_unref(well_formed);
  return text;
}

// The page's request: [document, id, command, argsJson]; anything else is not from
// the bridge and is ignored.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ref = static_cast<ViewRef*>(data);
  auto window = ref->window.lock();
  if (!window) return;
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(message)) return;
  JSCValue* parts[4];
  // Indexes past the array's end yield non-string values that fail the checks below. All four are
  // released at the loop after the checks.
  for (guint i = 0; i < 4; ++i) parts[i] = jsc_value_object_get_property_at_index(message, i);
  bool ok = jsc_value_is_string(parts[0]) && jsc_value_is_number(parts[1]) && jsc_value_is_string(parts[2]) &&
            jsc_value_is_string(parts[3]);
  double id = ok ? jsc_value_to_double(parts[1]) : 0;
  // Only integers from 1 up to the bound pass: 0, 1.5 and NaN fail, because NaN fails every
  // comparison.
  ok = ok && id >= 1 && id <= 9007199254740992.0 && std::floor(id) == id;
  std::string document, command, args;
  if (ok) {
    document = whole_text(parts[0]);
    command = whole_text(parts[2]);
    args = whole_text(parts[3]);
  }
  for (JSCValue* p : parts) g_object_unref(p);
  if (!ok) {
    g_debug("ignored a script message that did not come from the bridge");
    return;
  }
  // The cast is exact, since the id was checked to be a whole number in range.
  ref->app->handle_request(*window, document, static_cast<std::uint64_t>(id), std::move(command), std::move(args));
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<ViewRef*>(data);
  if (auto window = ref->window.lock()) {
    // Detaching first makes queued window operations and later deliveries find no view.
    window->detach();
    ref->app->forget_window(window->id());
  }
}

// Whatever a page shows in any of its frames gets the bridge's channel, so only the
// application's own pages may load there; new windows are never opened. Responses are
// left to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // Every attempt to open a new window is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    g_debug("refused to open a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Response and other decisions are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::optional<std::string> key = own_page_key(uri ? uri : "");
  if (key && app->context().assets.contains(*key)) {
    webkit_policy_decision_use(decision);
  } else {
    g_debug("refused to leave the application's pages for %s", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The asset scheme: the request's path is the table key.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path ? path : "";
  std::optional<std::string> body = app->context().assets.lookup(key);
  std::string mime;
  guint status = 200;
  if (body) {
    // Keys without a known type are served as application/octet-stream.
    mime = std::string(app->context().assets.mime_type(key).value_or("application/octet-stream"));
  } else {
    status = 404;
    body = "Not found: " + key + " is not one of the application's pages\n";
    mime = "text/plain; charset=utf-8";
  }
  auto size = static_cast<gint64>(body->size());
  // The bytes copy the body, so the local string can go once the function returns.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so dropping these local
  // references leaves the data alive until WebKit is done with it.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void AppImpl::create_window(const WindowSettings& settings) {
  // View ids start at 1 and only grow, so an id is never reused within a run.
  auto window = std::make_shared<WindowImpl>(settings.label, next_view_++, main_thread_);
  outbox_->add_view(window->id(), settings.label);

  GtkWidget* gtk_window = gtk_application_window_new(gtk_app_);
  gtk_window_set_title(GTK_WINDOW(gtk_window), settings.title.c_str());
  // Sizes are rounded to the nearest pixel: 800.6 gives 801.
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), static_cast<gint>(std::lround(settings.width)),
                              static_cast<gint>(std::lround(settings.height)));
  gtk_window_set_resizable(GTK_WINDOW(gtk_window), settings.resizable ? TRUE : FALSE);
  const WindowIcon& icon = context_.icon;
  // The pixels must fill the stated size exactly: a 32×32 icon needs 4096 bytes, otherwise the
  // window gets no icon.
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    // The pixels are compiled in and outlive the pixbuf.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                 GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(gtk_window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!context_.bridge_script.empty()) {
    std::string source(context_.bridge_script);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  std::string signal = std::string("script-message-received::") + MESSAGE_CHANNEL;
  // Each connection gets its own ViewRef, freed by delete_view_ref when the handler is
  // disconnected.
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_script_message), new ViewRef{this, window},
                        delete_view_ref, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, MESSAGE_CHANNEL);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                            content, nullptr));
  // The web view keeps its own reference to the content manager, so the local one is dropped.
  g_object_unref(content);
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // A file or address dropped onto the view would load it, and text dropped onto a field
  // would change the page: the view takes no drops at all.
  gtk_drag_dest_unset(view);

  gtk_container_add(GTK_CONTAINER(gtk_window), view);
  g_signal_connect_data(gtk_window, "destroy", G_CALLBACK(on_window_destroy), new ViewRef{this, window},
                        delete_view_ref, GConnectFlags(0));
  // The window is attached before it is listed, so anything that finds it in windows_ sees a live
  // view.
  window->attach(GTK_WINDOW(gtk_window), WEBKIT_WEB_VIEW(view));
  {
    std::lock_guard lock(windows_mu_);
    windows_.push_back(window);
  }

  // The load starts only after every handler is connected and the window is listed, so the first
  // page's requests find it.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), asset_url(settings.url).c_str());
  gtk_widget_show_all(gtk_window);
  gtk_window_present(GTK_WINDOW(gtk_window));
}

// WebKit names its cache and data folders after the program by default, which would put
// them among the program's own files (the download cache shares that name); keep them
// under the application's identifier instead.
WebKitWebContext* AppImpl::web_context() {
  // Created once and shared by every window.
  if (web_context_ == nullptr) {
    const std::string& id = context_.settings.identifier;
    gchar* cache = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    gchar* data = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-cache-directory", cache, "base-data-directory", data, nullptr));
    g_free(cache);
    g_free(data);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  return web_context_;
}

void AppImpl::open_windows() {
  // Windows are opened at most once, however many local command lines arrive.
  if (windows_opened_) return;
  windows_opened_ = true;
  WebKitWebContext* web_context = this->web_context();
  // The scheme is registered before any window loads from it, and marked secure in WebKit's
  // security manager.
  webkit_web_context_register_uri_scheme(web_context, std::string(ASSET_SCHEME).c_str(), on_asset_request, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        std::string(ASSET_SCHEME).c_str());
  for (const auto& settings : context_.settings.windows) create_window(settings);
}

namespace {

std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  std::vector<std::string> out;
  GVariant* platform = g_application_command_line_get_platform_data(command_line);
  gchar** argv = nullptr;
  if (platform != nullptr) {
    // "^aay" yields a NULL-terminated string array owned here, freed by g_strfreev below.
    if (!g_variant_lookup(platform, ARGV_PLATFORM_KEY, "^aay", &argv)) argv = nullptr;
    g_variant_unref(platform);
  }
  if (argv == nullptr) {
    int argc = 0;
    // Without the key, GApplication's own arguments are used; in this program they are just the
    // program name.
    argv = g_application_command_line_get_arguments(command_line, &argc);
  }
  for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // The first process's own start opens the windows; a start forwarded from another process goes
  // to the second-instance callback.
  if (!g_application_command_line_get_is_remote(command_line)) {
    app->open_windows();
    return 0;
  }
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  app->second_instance(command_line_arguments(command_line), cwd ? cwd : "");
  // The forwarding process receives status 0 from its g_application_run.
  g_application_command_line_set_exit_status(command_line, 0);
  return 0;
}

// Only reached through the bus's Activate call; treated like a second start.
void on_activate(GApplication*, gpointer data) { static_cast<AppImpl*>(data)->second_instance({}, ""); }

}  // namespace

std::expected<int, std::string> AppImpl::run() {
  const std::string& id = context_.settings.identifier;
  // g_application_new-style construction requires a valid identifier, so it is checked before
  // anything is created.
  if (!g_application_id_is_valid(id.c_str()))
    return std::unexpected("the application identifier \"" + id + "\" is not a valid reverse-domain name");
  // GTK would end the process itself when it cannot open the display.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  // Recorded before any window exists; each WindowImpl copies it to decide whether to act at once
  // or queue.
  main_thread_ = std::this_thread::get_id();
  std::weak_ptr<AppImpl> weak = weak_from_this();
  outbox_ = std::make_shared<EventOutbox>([weak] {
    // The wake callback may run on any thread; it only queues a drain on the main loop, through
    // the weak pointer.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_outbox, new DrainRef{weak}, delete_drain_ref);
  });

  gtk_app_ = GTK_APPLICATION(g_object_new(VTFW_TYPE_APPLICATION, "application-id", id.c_str(), "flags",
                                          G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(on_activate), this);

  GError* error = nullptr;
  // Registration decides whether this process is the primary instance or forwards to one already
  // running.
  if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
    std::string message = error ? error->message : "the application could not be registered";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  bool remote = g_application_get_is_remote(G_APPLICATION(gtk_app_));

  // The real arguments travel as platform data; GApplication sees the name alone.
  std::vector<std::string> args = own_arguments();
  // Only the program name is passed; "vtfw" stands in when the command line could not be read.
  std::string name = args.empty() ? std::string("vtfw") : args.front();
  char* argv[] = {name.data(), nullptr};
  // In a forwarding process this sends the command line, with the real arguments added by
  // add_platform_data, and returns the status the primary set.
  int status = g_application_run(G_APPLICATION(gtk_app_), 1, argv);
  // The primary returns the code stored by exit(), or 0 if exit() was never called.
  return remote ? status : exit_code_.load();
}

// ---- Builder ----

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::single_instance(SecondInstanceCallback callback) {
  second_instance_ = std::move(callback);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<int, std::string> Builder::run(AppContext context) {
  // The handler, callback and states are copied, not moved, so the Builder keeps them after run()
  // returns.
  auto app = std::make_shared<AppImpl>(std::move(context), handler_, second_instance_, states_);
  return app->run();
}

}  // namespace vtfw
