// The command routing against a stand-in application: answers, the shared flag,
// and the events of a started installation.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "manifest.hpp"
#include "webview_app.hpp"

// Nothing listens on this port, so the online fetch fails fast and offline.
const char* const vt::ONLINE_MANIFEST_URL = "https://127.0.0.1:9/manifest.json";

namespace {
using namespace std::chrono_literals;

class FakeApp final : public vtfw::App {
 public:
  explicit FakeApp(std::shared_ptr<vt::AppState> state) { states_[std::type_index(typeid(vt::AppState))] = state; }

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    cv_.notify_all();
  }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_codes_.push_back(code);
  }
  std::shared_ptr<vtfw::WebviewWindow> get_webview_window(std::string_view) override { return nullptr; }

  // The payload of the first event of that name, waiting for it a while.
  std::optional<std::string> wait_for(const std::string& name) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, 60s, [&] {
      for (const auto& [n, p] : events_)
        if (n == name) found = p;
      return found.has_value();
    });
    return found;
  }
  std::size_t event_count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mu_);
    return exit_codes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<int> exit_codes_;
};

// Collects the answers of one call.
struct Answers {
  struct Answer {
    bool resolved;
    std::string text;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> answers;

  vt::CommandReply reply() {
    return {[this](std::string json) {
              add({true, std::move(json)});
            },
            [this](std::string error) {
              add({false, std::move(error)});
            }};
  }
  void add(Answer a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  }
  std::optional<Answer> wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return !answers.empty(); })) return std::nullopt;
    return answers.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return answers.size();
  }
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class DispatchTest : public ::testing::Test {
 protected:
  // The spawned commands answer from detached threads that go on a little after the
  // answer. A test must not end before they are gone: were the process to exit under
  // one, OpenSSL's exit cleanup would drop that thread's state unfreed, and the leak
  // check would report it.
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t now = thread_count(); now > threads_before_; now = thread_count()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << now - threads_before_ << " thread(s) started by the test still run";
        return;
      }
      std::this_thread::sleep_for(1ms);  // only spaces the looks; the count decides
    }
  }

  const std::size_t threads_before_ = thread_count();
  std::shared_ptr<vt::AppState> state_ = std::make_shared<vt::AppState>();
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>(state_);

  Answers::Answer call(const std::string& command, const std::string& args) {
    Answers a;
    EXPECT_TRUE(vt::dispatch(app_, command, args, a.reply())) << command;
    auto answer = a.wait();
    EXPECT_TRUE(answer.has_value()) << command << " never answered";
    return answer.value_or(Answers::Answer{false, "<no answer>"});
  }
};

TEST_F(DispatchTest, UnknownNamesAreLeftToTheBridge) {
  for (const char* name : {"Check_system", "check_system ", "", "start", "exit"}) {
    Answers a;
    EXPECT_FALSE(vt::dispatch(app_, name, "{}", a.reply())) << name;
    EXPECT_EQ(a.count(), 0u);
  }
  EXPECT_EQ(app_->event_count(), 0u);
}

TEST_F(DispatchTest, InlineCommandsAnswerBeforeReturning) {
  struct Case {
    const char* command;
    const char* args;
    bool resolved;
    std::string text;  // a prefix of the answer
  };
  const Case cases[] = {
      {"cancel_install", "{}", true, "null"},
      {"check_system", "{}", true, "{\"bash\":"},
      {"launch_app", R"({"target":"GATEWAY-DEB"})", false, "未知启动目标: GATEWAY-DEB"},
      {"launch_app", R"({"target":5})", false, "invalid args `target` for command `launch_app`: "},
      {"launch_app", "{}", false, "invalid args `target` for command `launch_app`: missing required key `target`"},
      {"exit_setup", "{}", true, "null"},
  };
  for (const auto& c : cases) {
    Answers a;
    ASSERT_TRUE(vt::dispatch(app_, c.command, c.args, a.reply()));
    ASSERT_EQ(a.count(), 1u) << c.command;  // no waiting: answered inline
    EXPECT_EQ(a.answers[0].resolved, c.resolved) << c.command << " " << a.answers[0].text;
    EXPECT_TRUE(a.answers[0].text.starts_with(c.text)) << c.command << ": " << a.answers[0].text;
  }
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(vt::is_cancelled(state_->cancel_flag));
}

TEST_F(DispatchTest, StartInstallRejectsBadArgsAndLeavesTheFlag) {
  state_->cancel_flag->store(true);
  for (const char* args : {R"({"args":{"gateway_port":65536}})", R"({"args":{"gateway_port":18789.0}})",
                           R"({"args":["deb",8080,1]})", R"({"args":null})", "{}"}) {
    auto answer = call("start_install", args);
    EXPECT_FALSE(answer.resolved) << args;
    EXPECT_TRUE(answer.text.starts_with("invalid args `args` for command `start_install`: ")) << answer.text;
  }
  EXPECT_TRUE(vt::is_cancelled(state_->cancel_flag));
  EXPECT_EQ(app_->event_count(), 0u);
}

// An unsupported mode makes the installation end at once, which shows the task
// runs and reports through the application.
TEST_F(DispatchTest, StartInstallClearsTheFlagAndRunsTheTask) {
  vt::dispatch(app_, "cancel_install", "{}", {[](std::string) {}, [](std::string) {}});
  ASSERT_TRUE(vt::is_cancelled(state_->cancel_flag));
  auto answer = call("start_install", R"({"args":{"mode":"rpm","gateway_url":null,"gateway_port":18789}})");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.text, "null");
  EXPECT_FALSE(vt::is_cancelled(state_->cancel_flag));
  auto done = app_->wait_for("setup-done");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->starts_with(R"({"success":false,"error":)")) << *done;
  EXPECT_TRUE(done->ends_with(R"("install_path":null,"mode":"rpm"})")) << *done;
}

TEST_F(DispatchTest, FetchManifestRejectsWithTheFetchError) {
  auto answer = call("fetch_manifest", "{}");
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.text.starts_with("拉取 manifest 失败: ")) << answer.text;
}

}  // namespace
