#pragma once
// The overall percentages that "setup-progress" reports, in the order they are reached.
namespace vt {

// The packages share this much. Each package's weight, DOWNLOAD_SHARE / n, is divided
// once, and the mark after package k of n (counted from 1) is k * weight: after the last
// of eleven it reads 59.99999999999999, not 60.
inline constexpr double DOWNLOAD_SHARE = 60;
inline constexpr double PROGRESS_PREPARE = 65;
inline constexpr double PROGRESS_INSTALLED = 92;
inline constexpr double PROGRESS_DONE = 100;

}  // namespace vt
