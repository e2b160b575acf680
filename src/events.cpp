/*
 * Serializes the task and completion payloads to compact JSON with json::ObjectWriter and hands
 * each event to an EventSink under its fixed name. Every emit_ function goes through send, which
 * drops an event whose name fails is_valid_event_name instead of passing it on.
 */
#include "events.hpp"

#include "json_out.hpp"

namespace vt {

std::string to_json(const TaskStartEvent& e) {
  return json::ObjectWriter{}
      .str("id", e.id)
      .str("file", e.file)
      .str("desc", e.desc)
      .uint("total", e.total)
      .uint("index", e.index)
      .uint("total_count", e.total_count)
      .finish();
}

std::string to_json(const TaskProgressEvent& e) {
  return json::ObjectWriter{}
      .str("id", e.id)
      .str("phase", e.phase)
      .uint("downloaded", e.downloaded)
      .uint("total", e.total)
      .dbl("percent", e.percent)
      .dbl("speed_mbps", e.speed_mbps)
      .finish();
}

std::string to_json(const TaskDoneEvent& e) {
  return json::ObjectWriter{}.str("id", e.id).str("status", e.status).opt_str("message", e.message).finish();
}

// success is always written, while the three optional fields go through opt_str.
std::string to_json(const DonePayload& e) {
  return json::ObjectWriter{}
      .boolean("success", e.success)
      .opt_str("error", e.error)
      .opt_str("install_path", e.install_path)
      .opt_str("mode", e.mode)
      .finish();
}

namespace {
void send(EventSink& app, std::string_view name, std::string payload) {
  if (!is_valid_event_name(name)) return;
  app.emit_event(name, std::move(payload));
}
}  // namespace

// Status and log payloads are a quoted JSON string, and progress is a bare JSON number.
void emit_setup_status(EventSink& app, std::string_view text) { send(app, EVENT_STATUS, json::quote(text)); }
void emit_setup_log(EventSink& app, std::string line) { send(app, EVENT_LOG, json::quote(line)); }
void emit_setup_progress(EventSink& app, double percent) { send(app, EVENT_PROGRESS, json::number(percent)); }
void emit_task_start(EventSink& app, const TaskStartEvent& e) { send(app, EVENT_TASK_START, to_json(e)); }
void emit_task_progress(EventSink& app, TaskProgressEvent e) { send(app, EVENT_TASK_PROGRESS, to_json(e)); }
void emit_task_done(EventSink& app, const TaskDoneEvent& e) { send(app, EVENT_TASK_DONE, to_json(e)); }
void emit_setup_done(EventSink& app, DonePayload e) { send(app, EVENT_DONE, to_json(e)); }

}  // namespace vt
