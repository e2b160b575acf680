#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vt {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t COPY_BLOCK = 1024 * 1024;

// A file that only the effective user can have written through any name.
bool is_own_single_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Where a write goes: the user's own file itself when it may be rewritten, else a fresh one.
Result<Fd> open_destination(const fs::path& p, mode_t mode, Existing existing,
                            const std::function<void()>& before_opening = {}) {
  if (existing == Existing::Rewrite) {
    // Looked at first so that no fifo or device is ever opened for writing.
    if (auto st = status_of(p, Links::Refuse); st && is_own_single_file(*st)) {
      if (before_opening) before_opening();
      Fd fd(::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

Status write_private_file(const fs::path& target, std::string_view data, mode_t mode) {
  std::string tmpl = (target.parent_path() / ("." + target.filename().native() + ".XXXXXX")).native();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  int err = ::fchmod(fd.get(), mode) == 0 ? write_all(fd.get(), data) : errno;
  if (int closed = fd.reset(); err == 0) err = closed;
  // The rename replaces whatever stood at the name, a link included, without following it.
  if (err == 0 && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlink(tmpl.c_str());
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

std::optional<struct stat> status_of(const fs::path& p, Links links) {
  struct stat st{};
  const int rc = links == Links::Follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return st;
}

bool exists(const fs::path& p, Links links) { return status_of(p, links).has_value(); }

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

Result<Fd> open_source(const fs::path& src, Links links, struct stat* st_out) {
  // O_NONBLOCK means nothing to a regular file; it only keeps a fifo from holding the open.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!in) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (st_out) *st_out = st;
  return in;
}

Result<Fd> create_fresh(const fs::path& p, mode_t mode) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

Result<std::string> read_whole_file(const fs::path& p, Links links) {
  auto fd = open_source(p, links);
  if (!fd) return fail(fd.error());
  return read_all_of(*fd);
}

std::string uid_text(uid_t uid) { return "（uid " + std::to_string(uid) + "）"; }

std::string other_users_text(uid_t uid) { return "属于其他用户" + uid_text(uid); }

Result<std::string> read_own_file(const fs::path& p) {
  // What counts is what was opened, not what the name showed a moment before.
  struct stat st{};
  auto fd = open_source(p, Links::Refuse, &st);
  if (!fd) return fail(fd.error());
  if (!is_own_single_file(st))
    return fail(st.st_uid != ::geteuid() ? other_users_text(st.st_uid)
                                         : "有 " + std::to_string(st.st_nlink) + " 个硬链接");
  return read_all_of(*fd);
}

Status write_whole_file(const fs::path& p, std::string_view data, mode_t mode, Bits bits,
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

CopyStatus copy_regular_file(const fs::path& src, const fs::path& dst, Links links, Existing existing,
                             const std::function<void(const unsigned char*, std::size_t)>& on_bytes) {
  struct stat st{};
  auto in = open_source(src, links, &st);
  if (!in) return std::unexpected(CopyError{CopyError::Source, in.error()});
  const mode_t perms = st.st_mode & 07777;
  auto out = open_destination(dst, perms, existing);
  if (!out) return std::unexpected(CopyError{CopyError::Destination, out.error()});
  auto abandon = [&](CopyError::Side side, std::string text) -> CopyStatus {
    out->reset();
    (void)::unlink(dst.c_str());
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
