#pragma once
// Reading a recorded event stream in tests of the installation engine.
#include <boost/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "recording_sink.hpp"

namespace vt::test {

// Records events and lets a test react to one as it is emitted (to cancel at a
// precise moment, say).
class HookSink : public RecordingSink {
 public:
  std::function<void(std::string_view name, const std::string& payload)> hook;
  void emit_event(std::string_view name, std::string payload_json) override {
    if (hook) hook(name, payload_json);
    RecordingSink::emit_event(name, std::move(payload_json));
  }
};

// The event stream in a readable form: "start ID", "status TEXT", "log TEXT",
// "done ID", "setup-progress 20", "setup-done {...}"; a run of "download" progress
// events becomes one "download…" entry (how many depends on how the network cuts the
// body), while each "verify" event stays one "verify" entry.
inline std::vector<std::string> outline(const std::vector<RecordedEvent>& events) {
  namespace json = boost::json;
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == EVENT_TASK_PROGRESS) {
      const auto phase = json::parse(e.payload).at("phase").as_string();
      if (phase != "download") out.emplace_back("verify");
      else if (out.empty() || out.back() != "download…") out.emplace_back("download…");
    } else if (e.name == EVENT_LOG || e.name == EVENT_STATUS) {
      out.push_back(std::string(e.name == EVENT_LOG ? "log " : "status ") +
                    std::string(json::parse(e.payload).as_string()));
    } else if (e.name == EVENT_TASK_START || e.name == EVENT_TASK_DONE) {
      out.push_back(std::string(e.name == EVENT_TASK_START ? "start " : "done ") +
                    std::string(json::parse(e.payload).at("id").as_string()));
    } else {
      out.push_back(e.name + " " + e.payload);
    }
  }
  return out;
}
inline std::vector<std::string> outline(const RecordingSink& sink) { return outline(sink.events()); }

// The "setup-task-progress" payloads of one phase, in order.
inline std::vector<boost::json::object> progress_events(const RecordingSink& sink, std::string_view phase) {
  std::vector<boost::json::object> out;
  for (const auto& p : sink.payloads(EVENT_TASK_PROGRESS)) {
    auto o = boost::json::parse(p).as_object();
    if (o.at("phase").as_string() == phase) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vt::test
