#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

namespace vt {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t COPY_BLOCK = 1024 * 1024;

// A file that only the effective user can write through any name.
bool is_own_single_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Where a write goes: the user's own file itself when it may be rewritten, else a fresh one.
Result<Fd> open_destination(const FileAt& p, mode_t mode, Existing existing,
                            const std::function<void()>& before_opening = {}) {
  if (existing == Existing::Rewrite) {
    // Looked at first so that no fifo or device is ever opened for writing.
    if (auto st = status_of(p, Links::Refuse); st && is_own_single_file(*st)) {
      if (before_opening) before_opening();
      Fd fd(::openat(p.dir, p.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened{};
      // The name may have changed hands meanwhile: what counts is what was opened.
      if (fd && ::fstat(fd.get(), &opened) == 0 && is_own_single_file(opened)) {
        if (::ftruncate(fd.get(), 0) != 0) return fail(os_error_text(errno));
        return fd;
      }
    }
  }
  return create_fresh(p, mode);
}

Result<std::string> read_all_of(const Fd& fd) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// A new file beside `target` under a name no one had, 0600 as mkstemp makes it.
Result<Fd> create_beside(const FileAt& target, fs::path& made) {
  static constexpr std::string_view CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, ' ');
    for (char& c : suffix) c = CHARS[random() % CHARS.size()];
    made = target.name.parent_path() / ("." + target.name.filename().native() + "." + suffix);
    Fd fd(::openat(target.dir, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

Status write_private_file(const FileAt& target, std::string_view data, mode_t mode) {
  fs::path made;
  auto fd = create_beside(target, made);
  if (!fd) return fail(fd.error());
  int err = ::fchmod(fd->get(), mode) == 0 ? write_all(fd->get(), data) : errno;
  if (int closed = fd->reset(); err == 0) err = closed;
  // The rename replaces whatever stood at the name, a link included, without following it.
  if (err == 0 && ::renameat(target.dir, made.c_str(), target.dir, target.name.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(target.dir, made.c_str(), 0);
    return fail(os_error_text(err));
  }
  return {};
}
}  // namespace

int Fd::reset() {
  int err = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
  fd_ = -1;
  return err;
}

std::optional<struct stat> status_of(const FileAt& p, Links links) {
  struct stat st{};
  if (::fstatat(p.dir, p.name.c_str(), &st, links == Links::Follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool exists(const FileAt& p, Links links) { return status_of(p, links).has_value(); }

bool is_directory(const fs::path& p, Links links) {
  auto st = status_of(p, links);
  return st && S_ISDIR(st->st_mode);
}

std::uint64_t length_or_zero(const fs::path& p, Links links) {
  auto st = status_of(p, links);
  return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ssize_t read_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Result<Fd> open_source(const FileAt& src, Links links, struct stat* st_out) {
  // O_NONBLOCK means nothing to a regular file; it only keeps a fifo from holding the open.
  Fd in(::openat(src.dir, src.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!in) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (st_out) *st_out = st;
  return in;
}

Result<Fd> create_fresh(const FileAt& p, mode_t mode) {
  if (::unlinkat(p.dir, p.name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  Fd fd(::openat(p.dir, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

int remove_file(const FileAt& p) {
  if (::unlinkat(p.dir, p.name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(p.dir, p.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

Result<std::string> read_whole_file(const FileAt& p, Links links) {
  auto fd = open_source(p, links);
  if (!fd) return fail(fd.error());
  return read_all_of(*fd);
}

std::string uid_text(uid_t uid) { return "（uid " + std::to_string(uid) + "）"; }

std::string other_users_text(uid_t uid) { return "属于其他用户" + uid_text(uid); }

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Result<std::string> read_own_file(const FileAt& p) {
  // What counts is what was opened, not what the name showed a moment before.
  struct stat st{};
  auto fd = open_source(p, Links::Refuse, &st);
  if (!fd) return fail(fd.error());
  if (st.st_uid != ::geteuid()) return fail(other_users_text(st.st_uid));
  if (st.st_nlink != 1) return fail("有 " + std::to_string(st.st_nlink) + " 个硬链接");
  // Whoever else could write it may have put anything in it.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("可被其他用户写入（权限 " + mode_text(st.st_mode) + "）");
  return read_all_of(*fd);
}

Status write_whole_file(const FileAt& p, std::string_view data, mode_t mode, Bits bits,
                        const std::function<void()>& before_opening) {
  if (bits == Bits::Private) return write_private_file(p, data, mode);
  auto fd = open_destination(p, mode, Existing::Rewrite, before_opening);
  if (!fd) return fail(fd.error());
  int err = write_all(fd->get(), data);
  if (err == 0 && bits == Bits::Exact) (void)::fchmod(fd->get(), mode);
  if (int closed = fd->reset(); err == 0) err = closed;
  if (err != 0) return fail(os_error_text(err));
  return {};
}

CopyStatus copy_regular_file(const FileAt& src, const FileAt& dst, Links links, Existing existing,
                             const std::function<void(const unsigned char*, std::size_t)>& on_bytes) {
  struct stat st{};
  auto in = open_source(src, links, &st);
  if (!in) return std::unexpected(CopyError{CopyError::Source, in.error()});
  const mode_t perms = st.st_mode & 07777;
  auto out = open_destination(dst, perms, existing);
  if (!out) return std::unexpected(CopyError{CopyError::Destination, out.error()});
  auto abandon = [&](CopyError::Side side, std::string text) -> CopyStatus {
    out->reset();
    (void)::unlinkat(dst.dir, dst.name.c_str(), 0);
    return std::unexpected(CopyError{side, std::move(text)});
  };
  // The descriptor is the written file itself, so this widens nothing else.
  if (::fchmod(out->get(), perms) != 0) return abandon(CopyError::Destination, os_error_text(errno));

  bool use_range = !on_bytes;
  while (use_range) {
    ssize_t n = ::copy_file_range(in->get(), nullptr, out->get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not offered here, or failed: the plain reads and writes below tell which end is at fault.
    use_range = false;
  }
  if (!use_range) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[COPY_BLOCK]);
    for (;;) {
      ssize_t n = read_some(in->get(), buf.get(), COPY_BLOCK);
      if (n < 0) return abandon(CopyError::Source, os_error_text(errno));
      if (n == 0) break;
      const auto size = static_cast<std::size_t>(n);
      if (int e = write_all(out->get(), std::string_view(reinterpret_cast<const char*>(buf.get()), size)))
        return abandon(CopyError::Destination, os_error_text(e));
      if (on_bytes) on_bytes(buf.get(), size);
    }
  }
  if (int e = out->reset()) return abandon(CopyError::Destination, os_error_text(e));
  return {};
}

}  // namespace vt
