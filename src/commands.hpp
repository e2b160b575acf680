#pragma once
// The six page commands: dispatch_command routes them; the bodies below take plain
// inputs so they can be used and tested without a window.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install_args.hpp"
#include "product.hpp"
#include "result.hpp"

namespace vtfw {
class App;
struct InvokeRequest;
class Responder;
}  // namespace vtfw

namespace vt {

struct SystemCheckResult {
  bool bash = false;
  std::string deb_block_reason;  // always empty
  bool deb_blocked = false;      // always false
  bool ostree = false;
  bool pkexec = false;
  // {"bash":…,"debBlockReason":…,"debBlocked":…,"ostree":…,"pkexec":…}
  std::string to_json() const;
};

// Where check_system looks; tests point these into a temporary directory.
struct SystemProbePaths {
  std::filesystem::path ostree_marker = OSTREE_MARKER;
  std::vector<std::filesystem::path> bash = {"/bin/bash", "/usr/bin/bash"};
};

// Never fails: a probe that cannot be made counts as false. Waits for `which pkexec`.
SystemCheckResult check_system_result(const SystemProbePaths& paths = {});

// The program of a launch target ("gateway", "next", "gateway-deb", "next-deb"),
// or "未知启动目标: {target}".
Result<std::filesystem::path> launch_target_path(std::string_view target);
// Starts the program without arguments and without waiting for it, with the
// installer's streams, working directory and environment plus LAUNCH_ENV.
// Errors: "可执行文件不存在: {path}", "启动失败: {system error}".
Status launch_program(const std::filesystem::path& program);
Status launch_app(std::string_view target);

// The `target` text of launch_app's argument object, or the decoder's reason.
Result<std::string> decode_launch_target(std::string_view args_json);
// The `args` record of start_install's argument object, or the decoder's reason.
Result<InstallArgs> decode_start_install_args(std::string_view args_json);

// The two ways to answer one call; copied into the spawned commands' threads.
struct CommandReply {
  std::function<void(std::string json_value)> resolve;
  std::function<void(std::string error_text)> reject;
};

// Serves one call by its name; returns false, answering nothing, for a name that is
// not one of the six.
bool dispatch(const std::shared_ptr<vtfw::App>& app, std::string_view command, std::string args_json,
              CommandReply reply);

// The command handler given to the framework: dispatch() answering through the responder.
bool dispatch_command(const std::shared_ptr<vtfw::App>& app, const vtfw::InvokeRequest& request,
                      const vtfw::Responder& responder);

}  // namespace vt
