/* The yardstick for the web-view benchmark: a bare GTK 3 + WebKit2GTK window with
 * nothing of ours in it. It loads an inline page whose script posts one message as
 * soon as it runs ("bare: first message" on standard error: its start-up), then,
 * when given a count, hands the page that many "setup-task-progress" payloads in a
 * single script evaluation per run and prints the rate at which the page's listener
 * received them (the same listener as bench/event_burst.html's).
 *
 *     bare_webview [COUNT [RUNS]]      (COUNT 0: start-up only, runs until killed)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char PAGE[] =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>bare</title></head><body><script>\n"
    "'use strict';\n"
    "const channel = window.webkit.messageHandlers.bare;\n"
    "let count = 0, received = 0, inOrder = true, last = -1;\n"
    "function listener(e) {\n"
    "  const n = e.payload.downloaded / 65536;\n"
    "  if (n !== last + 1) inOrder = false;\n"
    "  last = n;\n"
    "  received += 1;\n"
    "  if (received === count) channel.postMessage(JSON.stringify({ received: received, in_order: inOrder }));\n"
    "}\n"
    "window.bareReceive = function (payloads) {\n"
    "  count = payloads.length; received = 0; inOrder = true; last = -1;\n"
    "  for (let i = 0; i < payloads.length; i++) listener({ event: 'setup-task-progress', payload: payloads[i] });\n"
    "};\n"
    "channel.postMessage('ready');\n"
    "</script></body></html>\n";

static int g_count = 0;
static int g_runs = 5;
static int g_run = 0;
static gint64 g_start = 0;
static double* g_rates = NULL;
static int g_all_ok = 1;
static WebKitWebView* g_view = NULL;

/* The shortest %g form that reads back as the same double: the text our writer
 * gives for the values used here. */
static void append_double(GString* out, double v) {
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (strtod(buf, NULL) == v) break;
  }
  g_string_append(out, buf);
}

static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != NULL) g_object_unref(value);
  if (error != NULL) {
    fprintf(stderr, "bare: the evaluation failed: %s\n", error->message);
    g_error_free(error);
  }
}

/* The payloads are written when the run starts, so the figure holds their JSON
 * text as well as the delivery, as the installer's does. */
static void start_run(void) {
  g_start = g_get_monotonic_time();
  const guint64 total = (guint64)g_count * 65536;
  GString* script = g_string_sized_new((gsize)g_count * 140 + 32);
  g_string_append(script, "bareReceive([");
  for (int i = 0; i < g_count; ++i) {
    if (i > 0) g_string_append_c(script, ',');
    g_string_append_printf(script,
                           "{\"id\":\"valtorine-gateway\",\"phase\":\"download\",\"downloaded\":%" G_GUINT64_FORMAT
                           ",\"total\":%" G_GUINT64_FORMAT ",\"percent\":",
                           (guint64)i * 65536, total);
    append_double(script, 100.0 * i / g_count);
    g_string_append(script, ",\"speed_mbps\":");
    append_double(script, 12.5 + i % 7);
    g_string_append_c(script, '}');
  }
  g_string_append(script, "]);");
  webkit_web_view_evaluate_javascript(g_view, script->str, (gssize)script->len, NULL, NULL, NULL, evaluated, NULL);
  g_string_free(script, TRUE);
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (strcmp(text, "ready") == 0) {
    fprintf(stderr, "bare: first message\n");
    fflush(stderr);
    if (g_count > 0) start_run();
    g_free(text);
    return;
  }
  double seconds = (double)(g_get_monotonic_time() - g_start) / 1e6;
  long received = 0;
  const char* r = strstr(text, "\"received\":");
  if (r != NULL) received = strtol(r + strlen("\"received\":"), NULL, 10);
  int ok = received == g_count && strstr(text, "\"in_order\":true") != NULL;
  g_all_ok = g_all_ok && ok;
  double rate = received / seconds;
  g_rates[g_run++] = rate;
  printf("bare run %d: %ld of %d events in %.3f s: %.0f events/s%s\n", g_run, received, g_count, seconds, rate,
         ok ? ", in order, none lost" : ", LOST OR OUT OF ORDER");
  fflush(stdout);
  g_free(text);
  if (g_run < g_runs) {
    start_run();
    return;
  }
  qsort(g_rates, (size_t)g_run, sizeof *g_rates, compare_doubles);
  printf("bare events: median %.0f events/s over %d runs of %d%s\n", g_rates[g_run / 2], g_run, g_count,
         g_all_ok ? "" : "; SOME RUNS LOST EVENTS");
  fflush(stdout);
  gtk_main_quit();
}

static void on_destroy(GtkWidget* window, gpointer data) {
  (void)window;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) g_count = atoi(argv[1]);
  if (argc > 2) g_runs = atoi(argv[2]);
  if (g_count < 0) g_count = 0;
  if (g_runs < 1) g_runs = 1;
  g_rates = g_new0(double, g_runs);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  webkit_web_view_load_html(g_view, PAGE, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_free(g_rates);
  return g_all_ok ? 0 : 1;
}
