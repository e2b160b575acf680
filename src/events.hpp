#pragma once
// The seven page events and their payloads. The installation code reports to the
// page only through an EventSink; the running application provides one that
// broadcasts into the web view, tests provide one that records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page_text.hpp"

namespace vt {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands one event with its compact JSON payload to the page. Never blocks on the
  // page and never reports a failure to the caller.
  virtual void emit_event(std::string_view name, std::string payload_json) = 0;
};

inline constexpr std::string_view EVENT_STATUS = "setup-status";
inline constexpr std::string_view EVENT_PROGRESS = "setup-progress";
inline constexpr std::string_view EVENT_LOG = "setup-log";
inline constexpr std::string_view EVENT_TASK_START = "setup-task-start";
inline constexpr std::string_view EVENT_TASK_PROGRESS = "setup-task-progress";
inline constexpr std::string_view EVENT_TASK_DONE = "setup-task-done";
inline constexpr std::string_view EVENT_DONE = "setup-done";

struct TaskStartEvent {
  std::string id;
  std::string file;
  std::string desc;
  std::uint64_t total = 0;
  std::uint64_t index = 0;
  std::uint64_t total_count = 0;
};

struct TaskProgressEvent {
  std::string id;
  std::string phase;  // "download" or "verify"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percent = 0;
  double speed_mbps = 0;
};

struct TaskDoneEvent {
  std::string id;
  std::string status = "ok";
  std::optional<std::string> message;
};

struct DonePayload {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> install_path;
  std::optional<std::string> mode;
};

std::string to_json(const TaskStartEvent& e);
std::string to_json(const TaskProgressEvent& e);
std::string to_json(const TaskDoneEvent& e);
std::string to_json(const DonePayload& e);

void emit_setup_status(EventSink& app, std::string_view text);
void emit_setup_log(EventSink& app, std::string line);
void emit_setup_progress(EventSink& app, double percent);
void emit_task_start(EventSink& app, const TaskStartEvent& e);
void emit_task_progress(EventSink& app, TaskProgressEvent e);
void emit_task_done(EventSink& app, const TaskDoneEvent& e);
void emit_setup_done(EventSink& app, DonePayload e);

}  // namespace vt
