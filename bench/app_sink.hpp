// The benchmarks' bridge from the installer's emitters to a framework application,
// as the program's command layer has it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "events.hpp"
#include "webview_app.hpp"

namespace bench {

struct Sink final : vt::EventSink {
  explicit Sink(vtfw::AppHandle a) : app(std::move(a)) {}
  void emit_event(std::string_view name, std::string payload_json) override {
    app->emit(name, std::move(payload_json));
  }
  vtfw::AppHandle app;
};

}  // namespace bench
