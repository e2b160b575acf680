/* The yardstick for the web-view benchmark: a bare GTK 3 + WebKit2GTK window with
 * nothing of ours in it. It loads an inline page whose script posts one message as
 * soon as it runs ("bare: first message" on standard error: its start-up), then,
 * when given a count, hands the page that many "setup-task-progress" payloads in a
 * single script evaluation per run and prints the rate at which the page's listener
 * received them (the same listener as bench/event_burst.html's).
 *
 * With --log it is the floor of the log bursts instead: a log box under the given
 * style sheet (the wizard page's own, passed in by bench/window_bench.py) receives
 * all the lines of a burst in one script evaluation, built in a fragment, appended
 * once and scrolled to its end; timed from the start of the burst to the page's
 * report that the last line is shown at the end of the scrolled box, looked at as
 * bench/log_probe.js looks at the wizard's. After an untimed warm-up burst of 100
 * lines it prints one line per burst (a fresh page for each):
 *
 *     bare burst LINES run K: shown after S s (U us per line), N lines in the box, the last one in view
 *     bare burst LINES run K: CUT, not shown within LIMIT s
 *
 *     bare_webview [COUNT [RUNS]]      (COUNT 0: start-up only, runs until killed)
 *     bare_webview --log STYLESHEET SIZES RUNS LIMIT     e.g. page.css 1000,10000 3 20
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

/* The log page: the box where the wizard has it (its content area, its progress
 * step), under the wizard's style sheet, which goes between the two halves. The
 * report says how many lines the box holds and whether the last one lies inside both
 * the box and the window, so that an empty or unstyled box cannot pass for a floor. */
static const char LOG_PAGE_HEAD[] =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>bare</title><style>\n";
static const char LOG_PAGE_TAIL[] =
    "</style></head><body><div class=\"content\"><div class=\"page active\" data-page=\"3\">"
    "<div class=\"log-box\" id=\"logBox\"></div></div></div><script>\n"
    "'use strict';\n"
    "const channel = window.webkit.messageHandlers.bare;\n"
    "const box = document.getElementById('logBox');\n"
    "function watch(lines, lastText) {\n"
    "  let reported = false;\n"
    "  function check() {\n"
    "    if (reported) return;\n"
    "    const last = box.lastElementChild;\n"
    "    if (box.childElementCount < lines || !last || last.textContent !== lastText) return;\n"
    "    if (box.scrollTop + box.clientHeight < box.scrollHeight - 1) return;\n"
    "    reported = true;\n"
    "    const b = box.getBoundingClientRect(), r = last.getBoundingClientRect();\n"
    "    const inView = r.height > 0 && r.top >= Math.max(b.top, 0) && r.bottom <= Math.min(b.bottom, innerHeight);\n"
    "    channel.postMessage(JSON.stringify({ lines: box.childElementCount, in_view: inView }));\n"
    "  }\n"
    "  box.addEventListener('scroll', check);\n"
    "  (function frame() {\n"
    "    check();\n"
    "    if (!reported) requestAnimationFrame(frame);\n"
    "  })();\n"
    "}\n"
    "window.bareLog = function (lines) {\n"
    "  watch(lines.length, lines[lines.length - 1]);\n"
    "  const fragment = document.createDocumentFragment();\n"
    "  for (let i = 0; i < lines.length; i++) {\n"
    "    const line = document.createElement('div');\n"
    "    line.textContent = lines[i];\n"
    "    fragment.appendChild(line);\n"
    "  }\n"
    "  box.appendChild(fragment);\n"
    "  box.scrollTop = box.scrollHeight;\n"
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

/* ---- log bursts ---- */

typedef struct {
  int lines;
  int run; /* 0: the warm-up */
} Burst;

static gchar* g_log_page = NULL;
static Burst* g_plan = NULL;
static int g_plan_size = 0;
static int g_next = 0;
static double g_limit = 20;
static guint g_watchdog = 0;
static int g_exit = 0;

/* The lines bench/log_burst.cpp sends the wizard page, word for word. */
static void append_line_text(GString* out, int lines, int i) {
  g_string_append_printf(out, "  Unpacking valtorine-gateway-part-%d (0.1.0-%d) over (0.0.9) ... line %d of %d",
                         i % 97, lines, i + 1, lines);
}

static gboolean on_cut(gpointer data) {
  (void)data;
  g_watchdog = 0;
  printf("bare burst %d run %d: CUT, not shown within %.0f s\n", g_plan[g_next].lines, g_plan[g_next].run, g_limit);
  fflush(stdout);
  g_exit = 3;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* The lines are written when the burst starts, as the installer's are. */
static void start_burst(void) {
  const int lines = g_plan[g_next].lines;
  g_start = g_get_monotonic_time();
  g_watchdog = g_timeout_add((guint)(g_limit * 1000), on_cut, NULL);
  GString* script = g_string_sized_new((gsize)lines * 90 + 32);
  GString* text = g_string_sized_new(128);
  g_string_append(script, "bareLog([");
  for (int i = 0; i < lines; ++i) {
    if (i > 0) g_string_append_c(script, ',');
    g_string_truncate(text, 0);
    append_line_text(text, lines, i);
    /* A JSON string; the texts hold no quote, backslash or control character. */
    g_string_append_c(script, '"');
    g_string_append_len(script, text->str, (gssize)text->len);
    g_string_append_c(script, '"');
  }
  g_string_append(script, "]);");
  webkit_web_view_evaluate_javascript(g_view, script->str, (gssize)script->len, NULL, NULL, NULL, evaluated, NULL);
  g_string_free(text, TRUE);
  g_string_free(script, TRUE);
}

static void on_log_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (strcmp(text, "ready") == 0) {
    g_free(text);
    if (g_next < g_plan_size) {
      start_burst();
    } else {
      gtk_main_quit();
    }
    return;
  }
  double seconds = (double)(g_get_monotonic_time() - g_start) / 1e6;
  if (g_watchdog != 0) g_source_remove(g_watchdog);
  g_watchdog = 0;
  long shown = -1;
  const char* r = strstr(text, "\"lines\":");
  if (r != NULL) shown = strtol(r + strlen("\"lines\":"), NULL, 10);
  const int in_view = strstr(text, "\"in_view\":true") != NULL;
  const Burst b = g_plan[g_next++];
  if (b.run == 0)
    printf("bare warm-up burst of %d lines: shown after %.3f s\n", b.lines, seconds);
  else
    printf("bare burst %d run %d: shown after %.3f s (%.2f us per line), %ld lines in the box, the last one %s\n",
           b.lines, b.run, seconds, seconds * 1e6 / b.lines, shown, in_view ? "in view" : "NOT IN VIEW");
  fflush(stdout);
  g_free(text);
  if (shown != b.lines || !in_view) g_exit = 1;
  /* A fresh page for each burst, as the wizard's. */
  webkit_web_view_load_html(g_view, g_log_page, "about:blank");
}

static int parse_log_arguments(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: bare_webview --log STYLESHEET SIZES RUNS LIMIT\n");
    return 0;
  }
  gchar* styles = NULL;
  GError* error = NULL;
  if (!g_file_get_contents(argv[2], &styles, NULL, &error)) {
    fprintf(stderr, "bare_webview: %s\n", error->message);
    g_error_free(error);
    return 0;
  }
  g_log_page = g_strconcat(LOG_PAGE_HEAD, styles, LOG_PAGE_TAIL, NULL);
  g_free(styles);
  int runs = atoi(argv[4]);
  if (runs < 1) runs = 1;
  g_limit = atof(argv[5]);
  if (g_limit < 1) g_limit = 1;
  gchar** sizes = g_strsplit(argv[3], ",", -1);
  const int count = (int)g_strv_length(sizes);
  /* The first page load of a process is slower than any later one: a small burst first. */
  g_plan = g_new0(Burst, 1 + (gsize)count * (gsize)runs);
  g_plan[g_plan_size++] = (Burst){100, 0};
  for (int s = 0; s < count; ++s) {
    int lines = atoi(sizes[s]);
    if (lines < 1) lines = 1;
    for (int r = 1; r <= runs; ++r) g_plan[g_plan_size++] = (Burst){lines, r};
  }
  g_strfreev(sizes);
  return 1;
}

static void on_destroy(GtkWidget* window, gpointer data) {
  (void)window;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int log_mode = argc > 1 && strcmp(argv[1], "--log") == 0;
  if (log_mode) {
    if (!parse_log_arguments(argc, argv)) return 2;
  } else {
    if (argc > 1) g_count = atoi(argv[1]);
    if (argc > 2) g_runs = atoi(argv[2]);
    if (g_count < 0) g_count = 0;
    if (g_runs < 1) g_runs = 1;
    g_rates = g_new0(double, g_runs);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(log_mode ? on_log_message : on_message),
                   NULL);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  webkit_web_view_load_html(g_view, log_mode ? g_log_page : PAGE, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_free(g_rates);
  g_free(g_plan);
  g_free(g_log_page);
  if (log_mode) return g_exit;
  return g_all_ok ? 0 : 1;
}
