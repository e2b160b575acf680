#pragma once
// Running an external program with its output captured whole.
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace vt {

struct ProcessOutput {
  std::optional<int> exit_code;  // none when the process was ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code && *exit_code == 0; }
};

// Starts argv[0] (looked up on PATH when it has no slash) with standard input from
// the null device, captures both output streams until they end and waits for the
// process. The error is the system's text in "{} (os error {})" form when the
// program cannot be started or waited for.
Result<ProcessOutput> run_captured(const std::vector<std::string>& argv);

}  // namespace vt
