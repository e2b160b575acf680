/*
 * Resolves per-user directories from environment variables on every call, with nothing cached.
 * HOME, or else the password database, gives the home folder. user_data_dir and user_cache_dir
 * extend that home folder when their XDG variables are unset or relative. temp_dir and the final
 * fallbacks need no home.
 */
#include "user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vt {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Only a value starting with '/' counts, so a relative or empty XDG value is ignored.
  if (v && *v == '/') return std::filesystem::path(v);
  return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, hence the fixed fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path user_data_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return *p;
  if (auto h = home_dir()) return *h / ".local/share";
  return "/tmp";
}

std::filesystem::path user_cache_dir() {
  if (auto p = absolute_env("XDG_CACHE_HOME")) return *p;
  if (auto h = home_dir()) return *h / ".cache";
  return temp_dir();
}

std::filesystem::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return std::filesystem::path(t);
  return "/tmp";
}

std::optional<std::filesystem::path> program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace vt
