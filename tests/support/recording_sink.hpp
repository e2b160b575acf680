#pragma once
// An EventSink that records every event, for tests.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events.hpp"

namespace vt::test {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON as emitted
};

class RecordingSink : public EventSink {
 public:
  void emit_event(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payload_json)});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of one event name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace vt::test
