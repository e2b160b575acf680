#pragma once
#include <atomic>
#include <memory>

namespace vt {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The one piece of state the commands share.
struct AppState {
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

inline bool is_cancelled(const CancelFlag& flag) { return flag->load(std::memory_order_relaxed); }

}  // namespace vt
