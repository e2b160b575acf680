#include "folder_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "file_io.hpp"
#include "user_dirs.hpp"
#include "utf8.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

bool foreign_uid(uid_t uid) { return uid != 0 && uid != ::geteuid(); }

std::string owned_by_other(const fs::path& p, uid_t uid) {
  return utf8_lossy(p.native()) + " 属于其他用户（uid " + std::to_string(uid) + "）";
}

std::optional<fs::path> canonical_path(const fs::path& p, int& err) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) {
    err = errno;
    return std::nullopt;
  }
  return fs::path(real.get());
}

std::string uid_text(uid_t uid) { return "（uid " + std::to_string(uid) + "）"; }

// Sets the mode of the very file fd names, which may be an O_PATH descriptor.
void set_mode(const Fd& fd, mode_t mode) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  (void)::chmod(self.c_str(), mode);
}

// Takes dir as the cache when it is the effective user's own folder, or a link of the
// user's to such a folder, and makes it the user's alone (0700). Gives why another
// user controls it, or none when it is taken; an error when something other than a
// folder stands there.
Result<std::optional<std::string>> claim_existing_or_new(const fs::path& dir) {
  using Why = std::optional<std::string>;
  const uid_t me = ::geteuid();
  auto entry = status_of(dir, Links::Refuse);
  if (!entry) {
    if (errno != ENOENT) return fail(os_error_text(errno));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    // Made now, or by someone else meanwhile: looked at like any other.
    entry = status_of(dir, Links::Refuse);
    if (!entry) return fail(os_error_text(errno));
  }
  const bool link = S_ISLNK(entry->st_mode);
  if (link && entry->st_uid != me) return Why("是其他用户" + uid_text(entry->st_uid) + "的符号链接");
  if (!link && !S_ISDIR(entry->st_mode)) return fail(os_error_text(EEXIST));
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (!folder) {
    // A link to no folder is, like a file, something else in the cache's place.
    if (errno == ENOENT || errno == ENOTDIR) return fail(os_error_text(EEXIST));
    return fail(os_error_text(errno));
  }
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0) return fail(os_error_text(errno));
  if (st.st_uid != me)
    return Why(link ? "指向其他用户" + uid_text(st.st_uid) + "的目录" : "属于其他用户" + uid_text(st.st_uid));
  (void)::fchmod(folder.get(), 0700);
  return Why();
}

}  // namespace

std::expected<fs::path, FolderProblem> private_temp_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected(FolderProblem{false, os_error_text(ec)});
  int err = 0;
  const auto real = canonical_path(absolute, err);
  if (!real) return std::unexpected(FolderProblem{false, os_error_text(err)});
  // Each step is opened from the one above it and never through a link, so what is
  // checked is what the path names.
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(FolderProblem{false, os_error_text(errno)});
  fs::path walked = "/";
  auto check = [&](const fs::path& shown) -> std::optional<FolderProblem> {
    struct stat st{};
    if (::fstat(at.get(), &st) != 0) return FolderProblem{false, os_error_text(errno)};
    if (S_ISLNK(st.st_mode)) return FolderProblem{true, utf8_lossy(shown.native()) + " 是符号链接"};
    if (!S_ISDIR(st.st_mode)) return FolderProblem{false, os_error_text(ENOTDIR)};
    if (foreign_uid(st.st_uid)) return FolderProblem{true, owned_by_other(shown, st.st_uid)};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return FolderProblem{true, utf8_lossy(shown.native()) + " 可被其他用户写入且没有粘滞位（权限 " + mode + "）"};
    }
    return std::nullopt;
  };
  if (auto problem = check(walked)) return std::unexpected(*problem);
  for (const auto& part : real->relative_path()) {
    walked /= part;
    Fd next(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(FolderProblem{false, os_error_text(errno)});
    at = std::move(next);
    if (auto problem = check(walked)) return std::unexpected(*problem);
  }
  return *real;
}

std::optional<std::string> foreign_owner_reason(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  // The links on the way as written, then the folders they lead to.
  fs::path existing = "/";
  fs::path prefix = "/";
  for (const auto& part : absolute.relative_path()) {
    prefix /= part;
    auto st = status_of(prefix, Links::Refuse);
    if (!st) break;
    if (S_ISLNK(st->st_mode) && foreign_uid(st->st_uid)) return owned_by_other(prefix, st->st_uid);
    existing = prefix;
  }
  int err = 0;
  const auto real = canonical_path(existing, err);
  // What cannot be resolved is left to the creation of the folder to report.
  if (!real) return std::nullopt;
  fs::path walked = "/";
  for (const auto& part : real->relative_path()) {
    walked /= part;
    auto st = status_of(walked, Links::Refuse);
    if (st && foreign_uid(st->st_uid)) return owned_by_other(walked, st->st_uid);
  }
  return std::nullopt;
}

Result<TempFolder> safe_temp_folder(const fs::path& fallback) {
  const fs::path wanted = temp_dir();
  auto checked = private_temp_folder(wanted);
  if (checked) return TempFolder{*checked, std::nullopt};
  if (!checked.error().foreign || wanted == fallback) return fail(checked.error().text);
  auto other = private_temp_folder(fallback);
  if (!other) return fail(other.error().text);
  return TempFolder{*other, checked.error().text};
}

Result<fs::path> make_private_folder(const fs::path& base, std::string_view prefix) {
  std::string made = (base / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp creates the name in one step and retries on a taken name.
  if (::mkdtemp(made.data()) == nullptr) return fail(os_error_text(errno));
  // A umask that strips owner bits must not leave the folder unusable.
  if (Fd folder(::open(made.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); folder) set_mode(folder, 0700);
  return fs::path(made);
}

CacheFolder::~CacheFolder() {
  if (!passed_over) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Result<CacheFolder> claim_cache_folder(const fs::path& wanted, const std::function<void()>& before_making) {
  std::optional<std::string> why = foreign_owner_reason(wanted.parent_path());
  if (!why) {
    if (before_making) before_making();
    std::error_code ec;
    fs::create_directories(wanted.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    auto claimed = claim_existing_or_new(wanted);
    if (!claimed) return fail(claimed.error());
    if (!*claimed) return CacheFolder(wanted);
    why = **claimed;
  }
  // Another user could swap a package under the installer there: a fresh private
  // folder costs this run its reuse, not its installation.
  auto temp = safe_temp_folder();
  if (!temp) return fail(temp.error());
  auto fresh = make_private_folder(temp->dir, wanted.filename().native() + "-cache-");
  if (!fresh) return fail(fresh.error());
  return CacheFolder(*fresh, why);
}

}  // namespace vt
