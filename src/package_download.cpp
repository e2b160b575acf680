#include "package_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>

#include "http_client.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the error number of a failed close, else 0.
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

// Writes everything or gives the error number.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t read_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Links followed: only the offline source is looked at this way.
bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether anything stands at a cache path, a link included.
bool entry_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The length of the regular file at a cache path; none for anything else, so that a
// link never passes for a cached package.
std::optional<std::uint64_t> cached_length(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The metadata length, 0 when the metadata cannot be read; links not followed.
std::uint64_t length_or_zero(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_ignoring_errors(const fs::path& p) { (void)::unlink(p.c_str()); }

bool is_plain_file_name(std::string_view file) {
  return !file.empty() && file != "." && file != ".." && file.find('/') == std::string_view::npos;
}

// Names that the run folder gives its own entries (the script, its log, the unpack
// area, the icon staging folders): a package copy of that name would overwrite them.
bool is_run_dir_name(std::string_view file) {
  return file == "valtorine-install.sh" || file == "valtorine-setup-install.log" || file == "vt-extract" ||
         file.starts_with("valtorine-icons-stage-");
}

// Why `file` cannot name a package in the cache and the run folder, or none.
std::optional<std::string_view> bad_file_name_reason(std::string_view file) {
  if (!is_plain_file_name(file)) return "须为不含 / 的单个文件名";
  // The system cuts a path at a NUL, the URL does not: two different names.
  if (file.find('\0') != std::string_view::npos) return "不能含 NUL 字符";
  if (is_run_dir_name(file)) return "与安装目录自用的文件名相同";
  return std::nullopt;
}

// A new file at p: whatever stood there is removed first (a link is removed, never
// followed), and the creation fails rather than open anything that appears meanwhile.
// The descriptor, or the error number.
int create_fresh(const fs::path& p, mode_t mode, int& err) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    err = errno;
    return -1;
  }
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) err = errno;
  return fd;
}

// The source of a copy: a regular file (open_flags may add O_NOFOLLOW).
Status open_regular(const fs::path& src, int open_flags, Fd& in, struct stat& st) {
  in.adopt(::open(src.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
  if (!in) return fail(os_error_text(errno));
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return {};
}

// Replaces dst with src's bytes and gives it src's permission bits, streaming
// through the kernel so that no package is held in memory.
Status copy_file_replacing(const fs::path& src, const fs::path& dst) {
  // The offline bundle is the user's own: a link in it is followed.
  Fd in;
  struct stat st{};
  if (auto opened = open_regular(src, 0, in, st); !opened) return opened;
  const mode_t perms = st.st_mode & 07777;
  int err = 0;
  Fd out(create_fresh(dst, perms, err));
  if (!out) return fail(os_error_text(err));
  // The descriptor is the new file itself, so this widens nothing else.
  if (::fchmod(out.get(), perms) != 0) return fail(os_error_text(errno));

  bool use_range = true;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (use_range) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not offered between these file systems: fall back to plain reads.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
        return fail(os_error_text(errno));
      use_range = false;
      buf = std::make_unique<char[]>(HASH_CHUNK_SIZE);
    }
    ssize_t n = read_some(in.get(), buf.get(), HASH_CHUNK_SIZE);
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    if (int err = write_all(out.get(), buf.get(), static_cast<std::size_t>(n))) return fail(os_error_text(err));
  }
  if (int err = out.reset()) return fail(os_error_text(err));
  return {};
}

double percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return std::min(static_cast<double>(done) / static_cast<double>(total), 1.0) * 100.0;
}

void emit_whole_file(EventSink& app, const Pkg& pkg) {
  emit_task_progress(app, TaskProgressEvent{.id = pkg.id,
                                            .phase = "download",
                                            .downloaded = pkg.size,
                                            .total = pkg.size,
                                            .percent = 100,
                                            .speed_mbps = 0});
}

std::string preview(const std::string& digest) { return digest.substr(0, DIGEST_PREVIEW_CHARS) + "…"; }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  bool update(const void* data, std::size_t size) { return EVP_DigestUpdate(ctx_, data, size) == 1; }
  std::optional<std::string> finish_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(digits[md[i] >> 4]);
      hex.push_back(digits[md[i] & 0x0F]);
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Both hashing passes: one zeroed buffer of HASH_CHUNK_SIZE for the whole pass;
// on_read sees the running count after each non-empty read.
template <class OnRead>
Result<std::string> hash_file(const fs::path& path, OnRead&& on_read) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("打开文件: " + os_error_text(errno));
  Sha256 sha;
  if (!sha.ok()) return fail("SHA-256 不可用");
  std::vector<unsigned char> buf(HASH_CHUNK_SIZE, 0);
  std::uint64_t hashed = 0;
  for (;;) {
    ssize_t n = read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return fail("读取: " + os_error_text(errno));
    if (n == 0) break;
    if (!sha.update(buf.data(), static_cast<std::size_t>(n))) return fail("SHA-256 不可用");
    hashed += static_cast<std::uint64_t>(n);
    on_read(hashed);
  }
  auto hex = sha.finish_hex();
  if (!hex) return fail("SHA-256 不可用");
  return *hex;
}

}  // namespace

Result<std::string> copy_file_hashed(const fs::path& src, const fs::path& dst) {
  Fd in;
  struct stat st{};
  if (auto opened = open_regular(src, O_NOFOLLOW, in, st); !opened) return fail(opened.error());
  const mode_t perms = st.st_mode & 07777;
  int err = 0;
  Fd out(create_fresh(dst, perms, err));
  if (!out) return fail(os_error_text(err));
  // A copy cut short is not left behind.
  auto abandon = [&](const std::string& why) -> Result<std::string> {
    out.reset();
    remove_ignoring_errors(dst);
    return fail(why);
  };
  if (::fchmod(out.get(), perms) != 0) return abandon(os_error_text(errno));
  Sha256 sha;
  if (!sha.ok()) return abandon("SHA-256 不可用");
  std::vector<unsigned char> buf(HASH_CHUNK_SIZE);
  for (;;) {
    ssize_t n = read_some(in.get(), buf.data(), buf.size());
    if (n < 0) return abandon(os_error_text(errno));
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (!sha.update(buf.data(), size)) return abandon("SHA-256 不可用");
    if (int e = write_all(out.get(), reinterpret_cast<const char*>(buf.data()), size)) return abandon(os_error_text(e));
  }
  if (int e = out.reset()) return abandon(os_error_text(e));
  auto hex = sha.finish_hex();
  if (!hex) return abandon("SHA-256 不可用");
  return *hex;
}

Status verify_package(const Pkg& pkg, const fs::path& cache_path, PackageContext& ctx) {
  EventSink& app = *ctx.app;
  const std::string url = ctx.base_url + pkg.file;
  auto digest = sha256_with_progress(cache_path, pkg.id, app);
  if (!digest) return fail("sha256 计算失败: " + digest.error());
  if (*digest == pkg.sha256) {
    emit_setup_log(app, "  [校验] sha256 通过 " + preview(*digest));
    return {};
  }
  emit_setup_log(app, "  [校验] sha256 不匹配，删除缓存重新下载...");
  emit_setup_log(app, "    清单: " + pkg.sha256);
  emit_setup_log(app, "    缓存: " + *digest);
  remove_ignoring_errors(cache_path);
  if (auto st = download_package(url, cache_path, pkg.id, app, ctx.cancel_flag); !st)
    return fail("重新下载 " + pkg.file + " 失败: " + st.error());
  auto again = sha256_file(cache_path);
  if (!again) return fail("sha256 计算失败: " + again.error());
  if (*again == pkg.sha256) {
    emit_setup_log(app, "  [校验] 重下后 sha256 通过 " + preview(*again));
    return {};
  }
  return fail(pkg.file + " 重新下载后 sha256 仍与清单不一致（清单: " + pkg.sha256 + "，实际: " + *again + "）");
}

std::string human_size(std::uint64_t bytes) {
  const double kb = static_cast<double>(bytes) / 1024.0;
  const double mb = kb / 1024.0;
  const double gb = mb / 1024.0;
  double value = kb;
  int decimals = 0;
  const char* unit = " KB";
  if (gb >= 1) {
    value = gb;
    decimals = 2;
    unit = " GB";
  } else if (mb >= 1) {
    value = mb;
    decimals = 2;
    unit = " MB";
  }
  // to_chars rounds from the exact binary value, ties to even.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr) + unit;
}

Result<std::string> sha256_file(const fs::path& path) {
  return hash_file(path, [](std::uint64_t) {});
}

Result<std::string> sha256_with_progress(const fs::path& path, const std::string& id, EventSink& app) {
  const std::uint64_t total = length_or_zero(path);
  return hash_file(path, [&](std::uint64_t hashed) {
    emit_task_progress(app, TaskProgressEvent{.id = id,
                                              .phase = "verify",
                                              .downloaded = hashed,
                                              .total = total,
                                              .percent = percent_of(hashed, total),
                                              .speed_mbps = 0});
  });
}

Status download_package(const std::string& url, const fs::path& cache_path, const std::string& id, EventSink& app,
                        const CancelFlag& cancel_flag) {
  Fd file;  // the cache file, created once a successful response is in
  bool body_started = false;
  std::optional<std::string> failure;  // the cause found inside a callback
  bool cancelled = false;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::chrono::steady_clock::time_point started;

  // Only a file this download created is removed; before that the cache path is
  // not the download's to touch.
  auto cancel_now = [&] {
    cancelled = true;
    file.reset();
    if (body_started) remove_ignoring_errors(cache_path);
  };

  http::StreamHandler handler;
  handler.on_response = [&](const http::Response& r) {
    if (r.status < 200 || r.status > 299) {
      failure = "HTTP " + http::status_text(r.status);
      return false;
    }
    total = r.content_length.value_or(0);
    int err = 0;
    file.adopt(create_fresh(cache_path, 0666, err));
    if (!file) {
      failure = "创建文件: " + os_error_text(err);
      return false;
    }
    started = std::chrono::steady_clock::now();
    body_started = true;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (is_cancelled(cancel_flag)) {
      cancel_now();
      return false;
    }
    if (int err = write_all(file.get(), chunk.data(), chunk.size())) {
      failure = "写入: " + os_error_text(err);
      return false;
    }
    downloaded += chunk.size();
    const double elapsed = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), MIN_ELAPSED_SECONDS);
    emit_task_progress(app, TaskProgressEvent{.id = id,
                                              .phase = "download",
                                              .downloaded = downloaded,
                                              .total = total,
                                              .percent = percent_of(downloaded, total),
                                              .speed_mbps = static_cast<double>(downloaded) / elapsed / MIB});
    return true;
  };
  // A silent connection (a stalled handshake, a response or body that never comes)
  // delivers no chunk at which to look at the flag, so the wait itself is ended.
  handler.should_abort = [&] { return is_cancelled(cancel_flag); };

  auto result = http::get_stream(url, http::Options{.total_timeout = std::nullopt}, handler);
  if (cancelled) return fail("已取消");
  if (failure) return fail(*failure);
  if (!result) {
    const http::Error& e = result.error();
    switch (e.kind) {
      case http::ErrorKind::Builder:
        return fail("HTTP 客户端: " + e.text);
      case http::ErrorKind::Aborted:
        // Only the flag ends a transfer without a recorded cause.
        cancel_now();
        return fail("已取消");
      case http::ErrorKind::Request:
      case http::ErrorKind::Redirect:
      case http::ErrorKind::Body:
        if (!body_started) return fail("连接失败: " + e.text);
        // A stream error is an arriving item too: the flag is looked at first.
        if (is_cancelled(cancel_flag)) {
          cancel_now();
          return fail("已取消");
        }
        return fail("流读取: " + e.text);
    }
  }
  // The writes went straight to the file; closing is the flush, and its failure
  // is left for the verification to judge.
  file.reset();
  return {};
}

Status process_package(const Pkg& pkg, std::size_t index, std::size_t count, PackageContext& ctx) {
  EventSink& app = *ctx.app;
  if (is_cancelled(ctx.cancel_flag)) return fail("用户已取消");
  if (auto why = bad_file_name_reason(pkg.file))
    return fail("包 " + pkg.id + " 的 file 不是有效的包文件名: \"" + pkg.file + "\"（" + std::string(*why) + "）");

  const std::string url = ctx.base_url + pkg.file;
  const fs::path cache_path = ctx.cache_dir / pkg.file;
  const std::string pos = "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "]";

  emit_task_start(app, TaskStartEvent{.id = pkg.id,
                                      .file = pkg.file,
                                      .desc = pkg.desc,
                                      .total = pkg.size,
                                      .index = index,
                                      .total_count = count});
  emit_setup_status(app, pos + " 下载 " + pkg.desc);
  emit_setup_log(app, "── " + pos + " " + pkg.id + " (" + human_size(pkg.size) + ") ──");

  const std::optional<fs::path> offline_source =
      ctx.offline_dir ? std::optional<fs::path>(*ctx.offline_dir / pkg.file) : std::nullopt;
  if (offline_source && path_exists(*offline_source)) {
    if (cached_length(cache_path) != pkg.size) {
      if (auto st = copy_file_replacing(*offline_source, cache_path); !st)
        return fail("复制本地 deb 失败: " + offline_source->string() + " -> " + st.error());
    }
    emit_setup_log(app, "  [离线] 从 packages/" + pkg.file + " 复制");
    emit_whole_file(app, pkg);
  } else if (offline_source) {
    emit_setup_log(app, "  [警告] packages/" + pkg.file + " 不存在，回退到在线下载");
    if (auto st = download_package(url, cache_path, pkg.id, app, ctx.cancel_flag); !st)
      return fail("下载 " + pkg.file + " 失败: " + st.error());
  } else if (pkg.size != 0 && cached_length(cache_path) == pkg.size) {
    emit_setup_log(app, "  [缓存] 命中 " + pkg.file + " (" + human_size(pkg.size) + ")");
    emit_whole_file(app, pkg);
  } else {
    if (entry_exists(cache_path)) remove_ignoring_errors(cache_path);
    if (auto st = download_package(url, cache_path, pkg.id, app, ctx.cancel_flag); !st)
      return fail("下载 " + pkg.file + " 失败: " + st.error());
  }

  if (is_cancelled(ctx.cancel_flag)) return fail("用户已取消");
  if (auto st = verify_package(pkg, cache_path, ctx); !st) return st;

  ctx.verified_files->push_back(VerifiedPackage{.path = cache_path, .sha256 = pkg.sha256});
  emit_task_done(app, TaskDoneEvent{.id = pkg.id, .status = "ok", .message = std::nullopt});
  emit_setup_progress(app, static_cast<double>(index + 1) * ctx.package_weight);
  return {};
}

}  // namespace vt
