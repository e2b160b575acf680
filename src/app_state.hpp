#pragma once
#include <atomic>
#include <memory>
#include <string_view>

namespace vt {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The one piece of state the commands share.
struct AppState {
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

inline bool is_cancelled(const CancelFlag& flag) { return flag->load(std::memory_order_relaxed); }
// The error of an installation that ended at a cancellation check.
inline constexpr std::string_view CANCELLED_TEXT = "用户已取消";

}  // namespace vt
