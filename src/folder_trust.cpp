#include "folder_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "file_io.hpp"
#include "user_dirs.hpp"
#include "utf8.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;

bool foreign_uid(uid_t uid) { return uid != 0 && uid != ::geteuid(); }

std::string owned_by_other(const fs::path& p, uid_t uid) { return utf8_lossy(p.native()) + " " + other_users_text(uid); }

FolderProblem system_problem(int err) { return FolderProblem{false, os_error_text(err), err}; }

std::optional<fs::path> canonical_path(const fs::path& p, int& err) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) {
    err = errno;
    return std::nullopt;
  }
  return fs::path(real.get());
}

// Sets the mode of the very folder that `folder` (an O_PATH descriptor) names.
void set_mode(const Fd& folder, mode_t mode) {
  if (Fd opened(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); opened && ::fchmod(opened.get(), mode) == 0)
    return;
  // A folder its owner may not read is reached through the descriptor's own name.
  const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
  (void)::chmod(self.c_str(), mode);
}

// One entry of a path, opened from the folder above it and never through a link.
struct Entry {
  Fd fd;  // O_PATH
  struct stat st{};
  fs::path shown;  // its path with every link on the way resolved
};

std::expected<Entry, FolderProblem> open_entry(int at, const fs::path& name, fs::path shown) {
  Entry e{Fd(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), {}, std::move(shown)};
  if (!e.fd) return std::unexpected(system_problem(errno));
  if (::fstat(e.fd.get(), &e.st) != 0) return std::unexpected(system_problem(errno));
  return e;
}

// Looked at for every folder a walk passes through and every link it follows.
using Check = std::function<std::optional<FolderProblem>(const fs::path& shown, const struct stat& st)>;

struct Walk {
  Links links;  // Refuse: a link on the way is a problem of its own
  const Check& check;
  // Missing folders are made (0777 less the umask, as mkdir -p), each after this runs.
  const std::function<void()>* make_missing = nullptr;
};

// Walks the relative `path` down from the folder `start`, one entry at a time. Gives
// its last entry, which is no link when links are followed and which the caller is
// left to judge; every entry before it passed the check.
std::expected<Entry, FolderProblem> walk(Entry start, const fs::path& path, const Walk& rule) {
  if (auto problem = rule.check(start.shown, start.st)) return std::unexpected(*problem);
  Entry at = std::move(start);
  std::vector<fs::path> pending;  // the components still to walk, the next one last
  auto push_front = [&](const fs::path& p) {
    std::vector<fs::path> parts(p.begin(), p.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty() && *it != "." && *it != "/") pending.push_back(*it);
  };
  push_front(path);
  int links_left = MAX_LINKS;
  while (!pending.empty()) {
    const fs::path name = pending.back();
    pending.pop_back();
    if (!S_ISDIR(at.st.st_mode)) return std::unexpected(system_problem(ENOTDIR));
    const fs::path shown = name == ".." ? at.shown.parent_path() : at.shown / name;
    auto next = open_entry(at.fd.get(), name, shown);
    if (!next && next.error().error == ENOENT && rule.make_missing) {
      if (*rule.make_missing) (*rule.make_missing)();
      if (::mkdirat(at.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(system_problem(errno));
      // Made now, or by someone else meanwhile: looked at like any other.
      next = open_entry(at.fd.get(), name, shown);
    }
    if (!next) return next;
    if (!S_ISLNK(next->st.st_mode)) {
      at = std::move(*next);
      if (!pending.empty())
        if (auto problem = rule.check(at.shown, at.st)) return std::unexpected(*problem);
      continue;
    }
    if (rule.links == Links::Refuse)
      return std::unexpected(FolderProblem{true, utf8_lossy(shown.native()) + " 是符号链接"});
    if (auto problem = rule.check(shown, next->st)) return std::unexpected(*problem);
    if (--links_left < 0) return std::unexpected(system_problem(ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(next->fd.get(), "", target.data(), target.size());
    if (n < 0) return std::unexpected(system_problem(errno));
    if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(system_problem(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    push_front(target);
    if (fs::path(target).is_absolute()) {
      auto root = open_entry(AT_FDCWD, "/", "/");
      if (!root) return root;
      at = std::move(*root);
      if (auto problem = rule.check(at.shown, at.st)) return std::unexpected(*problem);
    }
  }
  return at;
}

std::expected<Entry, FolderProblem> walk_from_root(const fs::path& path, const Walk& rule) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(system_problem(ec.value()));
  auto root = open_entry(AT_FDCWD, "/", "/");
  if (!root) return root;
  return walk(std::move(*root), absolute.relative_path(), rule);
}

// Root and the user may change what lies on the way to the cache; no one else.
std::optional<FolderProblem> foreign_owner(const fs::path& shown, const struct stat& st) {
  if (foreign_uid(st.st_uid)) return FolderProblem{true, owned_by_other(shown, st.st_uid)};
  return std::nullopt;
}

// On the way to a temporary folder, others may also not write into a folder whose
// entries the sticky bit does not keep to their owners.
std::optional<FolderProblem> others_may_change(const fs::path& shown, const struct stat& st) {
  if (auto problem = foreign_owner(shown, st)) return problem;
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return FolderProblem{true, utf8_lossy(shown.native()) + " 可被其他用户写入且没有粘滞位（权限 " + mode_text(st.st_mode) + "）"};
  return std::nullopt;
}

// Takes away what `keep` does not allow of the mode `st` gives.
void restrict_mode(const Fd& folder, const struct stat& st, OwnFolder keep) {
  if (keep == OwnFolder::AsItIs) return;
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = keep == OwnFolder::Private ? 0700 : mode & ~mode_t{S_IWGRP | S_IWOTH};
  if (wanted != mode) set_mode(folder, wanted);
}

// The folder named `name` in `parent`, made when missing: the user's own folder, or a
// link of the user's to one, is left as `keep` says and given back opened. Else why
// not: foreign when another user controls it.
std::expected<Fd, FolderProblem> claim_entry(const Entry& parent, const fs::path& name, OwnFolder keep,
                                             const std::function<void()>& before_making) {
  const fs::path shown = parent.shown / name;
  auto entry = open_entry(parent.fd.get(), name, shown);
  bool made = false;
  if (!entry && entry.error().error == ENOENT) {
    if (before_making) before_making();
    made = ::mkdirat(parent.fd.get(), name.c_str(), keep == OwnFolder::AsItIs ? 0777 : 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(system_problem(errno));
    // Made now, or by someone else meanwhile: looked at like any other.
    entry = open_entry(parent.fd.get(), name, shown);
  }
  if (!entry) return std::unexpected(entry.error());
  const uid_t owner = entry->st.st_uid;
  const bool link = S_ISLNK(entry->st.st_mode);
  // Whatever another user leaves there is theirs to change, and not the user's to remove.
  if (owner != ::geteuid())
    return std::unexpected(
        FolderProblem{true, link ? "是其他用户" + uid_text(owner) + "的符号链接" : other_users_text(owner)});
  if (link) {
    const Check check = foreign_owner;
    Entry from{Fd(::fcntl(parent.fd.get(), F_DUPFD_CLOEXEC, 0)), parent.st, parent.shown};
    if (!from.fd) return std::unexpected(system_problem(errno));
    auto aim = walk(std::move(from), name, Walk{.links = Links::Follow, .check = check});
    if (!aim) {
      if (aim.error().foreign) return std::unexpected(aim.error());
      // A link to no folder is, like a file, something else in the folder's place.
      const int err = aim.error().error;
      return std::unexpected(system_problem(err == ENOENT || err == ENOTDIR ? EEXIST : err));
    }
    if (!S_ISDIR(aim->st.st_mode)) return std::unexpected(system_problem(EEXIST));
    if (aim->st.st_uid != ::geteuid())
      return std::unexpected(FolderProblem{true, "指向其他用户" + uid_text(aim->st.st_uid) + "的目录"});
    restrict_mode(aim->fd, aim->st, keep);
    return std::move(aim->fd);
  }
  if (!S_ISDIR(entry->st.st_mode)) return std::unexpected(system_problem(EEXIST));
  // A folder made here for the user alone starts private whatever the umask.
  restrict_mode(entry->fd, entry->st, made && keep != OwnFolder::AsItIs ? OwnFolder::Private : keep);
  return std::move(entry->fd);
}

}  // namespace

std::expected<fs::path, FolderProblem> private_temp_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected(system_problem(ec.value()));
  int err = 0;
  const auto real = canonical_path(absolute, err);
  if (!real) {
    // Whether the path resolves (missing, a loop, not searchable) may be the choice of
    // someone who controls a folder on the way: such a folder is named, whatever the error.
    const Check way = others_may_change;
    auto walked = walk_from_root(absolute, Walk{.links = Links::Follow, .check = way});
    if (!walked && walked.error().foreign) return std::unexpected(walked.error());
    return std::unexpected(system_problem(err));
  }
  const Check check = [](const fs::path& shown, const struct stat& st) -> std::optional<FolderProblem> {
    if (!S_ISDIR(st.st_mode)) return system_problem(ENOTDIR);
    return others_may_change(shown, st);
  };
  auto walked = walk_from_root(*real, Walk{.links = Links::Refuse, .check = check});
  if (!walked) return std::unexpected(walked.error());
  if (auto problem = check(walked->shown, walked->st)) return std::unexpected(*problem);
  // Nothing could be made in a folder the user may not search.
  if (::faccessat(AT_FDCWD, walked->shown.c_str(), X_OK, AT_EACCESS) != 0) return std::unexpected(system_problem(errno));
  return walked->shown;
}

Result<TempFolder> safe_temp_folder(const fs::path& fallback) {
  const fs::path wanted = temp_dir();
  auto checked = private_temp_folder(wanted);
  if (checked) return TempFolder{*checked, std::nullopt};
  // A TMPDIR out of the user's reach holds nothing of the run either, like another user's.
  const bool passed = checked.error().foreign || checked.error().error == EACCES;
  if (!passed || wanted == fallback) return fail(checked.error().text);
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

std::expected<Fd, FolderProblem> claim_own_folder(const fs::path& wanted, OwnFolder keep,
                                                  const std::function<void()>& before_making) {
  // Made step by step and judged as it stands once made, so that nothing another user
  // puts on the way meanwhile goes unseen.
  const Check check = foreign_owner;
  auto parent = walk_from_root(wanted.parent_path(),
                               Walk{.links = Links::Follow, .check = check, .make_missing = &before_making});
  if (!parent) return std::unexpected(parent.error());
  if (auto problem = foreign_owner(parent->shown, parent->st)) return std::unexpected(*problem);
  if (!S_ISDIR(parent->st.st_mode)) return std::unexpected(system_problem(ENOTDIR));
  return claim_entry(*parent, wanted.filename(), keep, before_making);
}

std::expected<Fd, FolderProblem> claim_own_folder_in(const Fd& parent, const fs::path& shown_parent,
                                                     const fs::path& name, OwnFolder keep) {
  Entry at{Fd(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0)), {}, shown_parent};
  if (!at.fd || ::fstat(at.fd.get(), &at.st) != 0) return std::unexpected(system_problem(errno));
  return claim_entry(at, name, keep, {});
}

Result<CacheFolder> claim_cache_folder(const fs::path& wanted, const std::function<void()>& before_making) {
  auto claimed = claim_own_folder(wanted, OwnFolder::Private, before_making);
  if (claimed) return CacheFolder(wanted);
  if (!claimed.error().foreign) return fail(claimed.error().text);
  // Another user could swap a package under the installer there: a fresh private
  // folder costs this run its reuse, not its installation.
  auto temp = safe_temp_folder();
  if (!temp) return fail(temp.error());
  auto fresh = make_private_folder(temp->dir, wanted.filename().native() + "-cache-");
  if (!fresh) return fail(fresh.error());
  return CacheFolder(*fresh, claimed.error().text);
}

}  // namespace vt
