#pragma once
// Another local user, for the cases where someone else owns a folder: a uid that no
// account has, and commands run as it through setpriv (root only).
#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "process.hpp"

namespace vt::test {

// The first uid from `from` on that no account has.
inline uid_t unused_uid(uid_t from = 54321) {
  uid_t uid = from;
  while (::getpwuid(uid)) ++uid;
  return uid;
}

// Runs argv as uid (its group the same number, no other groups). Name argv[0] by its
// full path: the tests narrow PATH.
inline Result<ProcessOutput> run_as(uid_t uid, const std::vector<std::string>& argv) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_captured(full);
}

}  // namespace vt::test
