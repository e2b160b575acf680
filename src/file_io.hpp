#pragma once
// The one way the installer opens, reads, creates, writes, copies and removes files. A
// source is opened without blocking and must be a regular file. A write never follows
// a link that stands at the last component of its path, and never goes into another
// user's file or into a second name of some file. The folders above that component
// are taken as the path names them, links included, unless the file is named inside a
// folder opened before (FileAt): then it lands in that very folder, whatever has
// become of the folder's name meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vt {

// Whether a path's last component may be a symbolic link that is followed.
enum class Links { Follow, Refuse };

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) adopt(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the error number of a failed close, else 0.
  int reset();

 private:
  int fd_;
};

// Where a file call goes: a name inside a folder opened before (a descriptor, O_PATH
// will do), or a path as it stands.
struct FileAt {
  FileAt(const std::filesystem::path& path) : name(path) {}
  FileAt(const char* path) : name(path) {}
  FileAt(const std::string& path) : name(path) {}
  FileAt(const Fd& folder, std::filesystem::path name) : dir(folder.get()), name(std::move(name)) {}
  int dir = AT_FDCWD;
  std::filesystem::path name;
};

// The metadata of whatever stands at p, or none when it cannot be read (errno tells why).
std::optional<struct stat> status_of(const FileAt& p, Links links);
bool exists(const FileAt& p, Links links);
bool is_directory(const std::filesystem::path& p, Links links);
// The metadata length of whatever stands at p, 0 when it cannot be read.
std::uint64_t length_or_zero(const std::filesystem::path& p, Links links);

// Writes everything; 0 or the error number.
int write_all(int fd, std::string_view data);
// One read, retried when a signal interrupts it.
ssize_t read_some(int fd, void* buf, std::size_t size);

// Opens a file to read: never waits (a fifo or a device in a file's place is
// refused, not opened for good), and only a regular file passes. The error is the
// system's text.
Result<Fd> open_source(const FileAt& src, Links links, struct stat* st = nullptr);
// The whole content of the regular file at p, opened as open_source opens it.
Result<std::string> read_whole_file(const FileAt& p, Links links);

// "（uid N）", and "属于其他用户（uid N）": why something another user owns is not used.
std::string uid_text(uid_t uid);
std::string other_users_text(uid_t uid);
// "0775": permission bits as chmod takes them.
std::string mode_text(mode_t mode);
// The whole content of a file that no one but the effective user can have written:
// the user's own regular file at p with no other name and no write bit for group or
// others, opened without following a link and judged by what was opened. Anything
// else fails, with the system's text or why it is not the user's alone.
Result<std::string> read_own_file(const FileAt& p);

// A new file at p: whatever stood there is removed first (a link is removed, never
// followed), and the creation fails rather than open anything that appears meanwhile.
// Its bits are `mode` less the umask.
Result<Fd> create_fresh(const FileAt& p, mode_t mode);

// Removes what stands at p as remove(3) does (a link itself, an empty folder too); 0 or
// the error number.
int remove_file(const FileAt& p);

// What a write does with a regular file that stands at its destination, has no other
// name and belongs to the effective user. Anything else there (a link, a fifo, another
// user's file, a second name of some file) is always removed and a fresh file made, so
// that nothing is ever written through it.
enum class Existing {
  // Removed too: no descriptor opened on the old file reaches the new bytes.
  Remove,
  // Truncated and written in place, as its owner would; this works in a folder the
  // user may not write, and the file keeps its bits unless the write sets them.
  Rewrite,
};
// How write_whole_file gives the file its permission bits.
enum class Bits {
  // A new file gets `mode` less the umask; a rewritten one keeps its own.
  Kept,
  // `mode` exactly, set on the written file itself; a failure to set them is ignored.
  Exact,
  // `mode` from the first moment: a fresh file beside the target, renamed over it once
  // written, so that no other user can read it at any moment, not even through a
  // descriptor opened while an older copy had wider bits.
  Private,
};
// `before_opening` runs between the look at the user's own file and its opening, where
// someone else may swap the name.
Status write_whole_file(const FileAt& p, std::string_view data, mode_t mode, Bits bits = Bits::Kept,
                        const std::function<void()>& before_opening = {});

// Which end of a copy failed.
struct CopyError {
  enum Side { Source, Destination } side;
  std::string text;
};
using CopyStatus = std::expected<void, CopyError>;
// Copies the regular file at src to dst, which gets src's permission bits (set on the
// written file itself). A copy cut short is removed. `on_bytes` sees every block
// written, in order; without it the kernel copies the data, so that no package passes
// through memory.
CopyStatus copy_regular_file(const FileAt& src, const FileAt& dst, Links links,
                             Existing existing = Existing::Remove,
                             const std::function<void(const unsigned char*, std::size_t)>& on_bytes = {});

}  // namespace vt
