#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vt {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t COPY_BLOCK = 1024 * 1024;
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

std::optional<std::uint64_t> regular_file_length(const fs::path& p, Links links) {
  auto st = status_of(p, links);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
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

Status write_whole_file(const fs::path& p, std::string_view data, mode_t mode) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(os_error_text(errno));
  int err = write_all(fd.get(), data);
  if (int closed = fd.reset(); err == 0) err = closed;
  if (err != 0) return fail(os_error_text(err));
  return {};
}

CopyStatus copy_regular_file(const fs::path& src, const fs::path& dst, Links links,
                             const std::function<void(const unsigned char*, std::size_t)>& on_bytes) {
  struct stat st{};
  auto in = open_source(src, links, &st);
  if (!in) return std::unexpected(CopyError{CopyError::Source, in.error()});
  const mode_t perms = st.st_mode & 07777;
  auto out = create_fresh(dst, perms);
  if (!out) return std::unexpected(CopyError{CopyError::Destination, out.error()});
  auto abandon = [&](CopyError::Side side, std::string text) -> CopyStatus {
    out->reset();
    (void)::unlink(dst.c_str());
    return std::unexpected(CopyError{side, std::move(text)});
  };
  // The descriptor is the new file itself, so this widens nothing else.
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
