#pragma once
// The overall percentages that "setup-progress" reports, in the order they are reached.
namespace vt {

// The packages share this much: the mark after package k of n is k * DOWNLOAD_SHARE / n.
inline constexpr double DOWNLOAD_SHARE = 60;
inline constexpr double PROGRESS_PREPARE = 65;
inline constexpr double PROGRESS_INSTALLED = 92;
inline constexpr double PROGRESS_DONE = 100;

}  // namespace vt
