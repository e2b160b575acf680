// A small application on the web-view layer for the window tests: the probe page
// exercises the bridge and reports what it saw on standard output ("REPORT {json}");
// a second start is reported as "SECOND {argv} {cwd}" and, when its arguments hold
// "--exit", asks the page to end the process, or with "--state", to report where it is.
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_context.hpp"
#include "webview_app.hpp"

namespace {

namespace json = boost::json;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool handle(const vtfw::AppHandle& app, const vtfw::InvokeRequest& req, const vtfw::Responder& responder) {
  const std::string& cmd = req.command;
  json::value args = json::parse(req.args_json);
  if (cmd == "echo") {
    responder.resolve(req.args_json);
  } else if (cmd == "echo_later") {
    std::thread([responder, body = req.args_json] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      responder.resolve(body);
    }).detach();
  } else if (cmd == "answer_twice") {
    responder.resolve("\"first\"");
    responder.resolve("\"second\"");
    responder.reject("third");
  } else if (cmd == "drop") {
    // Answers nothing; the layer rejects once the responder is gone.
  } else if (cmd == "bad_answer") {
    responder.resolve("{not json");
  } else if (cmd == "emit_now") {
    app->emit(json::value_to<std::string>(args.at("event")), json::value_to<std::string>(args.at("raw")));
    responder.resolve("null");
  } else if (cmd == "burst") {
    auto event = json::value_to<std::string>(args.at("event"));
    auto count = args.at("count").to_number<int>();
    std::thread([app, event, count] {
      for (int i = 0; i < count; ++i) app->emit(event, "{\"n\":" + std::to_string(i) + "}");
    }).detach();
    responder.resolve("null");
  } else if (cmd == "report") {
    print_line("REPORT " + req.args_json);
    responder.resolve("null");
  } else if (cmd == "probe_case") {
    // The navigation cases: which one this start is for and where the foreign pages are.
    const char* name = std::getenv("VT_PROBE_CASE");
    const char* foreign = std::getenv("VT_PROBE_FOREIGN");
    if (name == nullptr || foreign == nullptr) {
      responder.resolve("null");
    } else {
      responder.resolve(json::serialize(json::object{{"case", name}, {"foreign", foreign}}));
    }
  } else if (cmd == "ready") {
    print_line("READY");
    responder.resolve("null");
  } else if (cmd == "foreign") {
    // Only a page that is not the probe's own asks for this.
    print_line("FOREIGN " + req.args_json);
    responder.resolve("null");
  } else if (cmd == "exit") {
    app->exit(args.at("code").to_number<int>());
    responder.resolve("null");
  } else {
    return false;
  }
  return true;
}

void on_second_instance(const vtfw::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd) {
  json::array list;
  for (const auto& a : argv) list.emplace_back(a);
  print_line("SECOND " + json::serialize(list) + " " + cwd);
  if (auto window = app->get_webview_window("main")) {
    window->unminimize();
    window->show();
    window->set_focus();
  }
  for (const auto& a : argv) {
    if (a == "--exit") app->emit("probe-exit", "{\"code\":0}");
    if (a == "--state") app->emit("probe-state", "{}");
  }
}

}  // namespace

int main() {
  vtfw::Builder builder;
  builder.single_instance(on_second_instance);
  builder.invoke_handler(handle);
  auto status = builder.run(vtfw::build_app_context(vtfw::make_asset_table()));
  if (!status) {
    std::fprintf(stderr, "bridge_probe: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
