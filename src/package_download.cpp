#include "package_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>

#include "file_io.hpp"
#include "http_client.hpp"
#include "run_dir_names.hpp"
#include "sha256.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

constexpr double MIB = 1024.0 * 1024.0;

void remove_ignoring_errors(const fs::path& p) { (void)::unlink(p.c_str()); }

bool is_plain_file_name(std::string_view file) {
  return !file.empty() && file != "." && file != ".." && file.find('/') == std::string_view::npos;
}

// Why `file` cannot name a package in the cache and the run folder, or none.
std::optional<std::string_view> bad_file_name_reason(std::string_view file) {
  if (!is_plain_file_name(file)) return "须为不含 / 的单个文件名";
  // The system cuts a path at a NUL, the URL does not: two different names.
  if (file.find('\0') != std::string_view::npos) return "不能含 NUL 字符";
  // A package copy of such a name would overwrite the run folder's own entry.
  if (is_run_dir_name(file)) return "与安装目录自用的文件名相同";
  return std::nullopt;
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

// The length of the cache file when it may be reused: a regular file of the user's own.
// Another user's could still be rewritten through a link of theirs after its verification.
std::optional<std::uint64_t> reusable_length(const fs::path& cache_path) {
  auto st = status_of(cache_path, Links::Refuse);
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

std::string preview(const std::string& digest) { return digest.substr(0, DIGEST_PREVIEW_CHARS) + "…"; }

}  // namespace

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

Result<std::string> sha256_file(const fs::path& path) { return sha256_of_file(path); }

Result<std::string> sha256_with_progress(const fs::path& path, const std::string& id, EventSink& app) {
  const std::uint64_t total = length_or_zero(path, Links::Refuse);
  return sha256_of_file(path, [&](std::uint64_t hashed) {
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
    auto created = create_fresh(cache_path, 0666);
    if (!created) {
      failure = "创建文件: " + created.error();
      return false;
    }
    file = std::move(*created);
    started = std::chrono::steady_clock::now();
    body_started = true;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (is_cancelled(cancel_flag)) {
      cancel_now();
      return false;
    }
    if (int err = write_all(file.get(), chunk)) {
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
  if (is_cancelled(ctx.cancel_flag)) return fail(std::string(CANCELLED_TEXT));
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
  if (offline_source && exists(*offline_source, Links::Follow)) {
    // The cache keeps only a regular file of the user's own; the offline bundle is the
    // user's own, so a link in it is followed.
    if (reusable_length(cache_path) != pkg.size) {
      if (auto st = copy_regular_file(*offline_source, cache_path, Links::Follow); !st)
        return fail("复制本地 deb 失败: " + offline_source->string() + " -> " + st.error().text);
    }
    emit_setup_log(app, "  [离线] 从 packages/" + pkg.file + " 复制");
    emit_whole_file(app, pkg);
  } else if (offline_source) {
    emit_setup_log(app, "  [警告] packages/" + pkg.file + " 不存在，回退到在线下载");
    if (auto st = download_package(url, cache_path, pkg.id, app, ctx.cancel_flag); !st)
      return fail("下载 " + pkg.file + " 失败: " + st.error());
  } else if (pkg.size != 0 && reusable_length(cache_path) == pkg.size) {
    emit_setup_log(app, "  [缓存] 命中 " + pkg.file + " (" + human_size(pkg.size) + ")");
    emit_whole_file(app, pkg);
  } else {
    if (exists(cache_path, Links::Refuse)) remove_ignoring_errors(cache_path);
    if (auto st = download_package(url, cache_path, pkg.id, app, ctx.cancel_flag); !st)
      return fail("下载 " + pkg.file + " 失败: " + st.error());
  }

  if (is_cancelled(ctx.cancel_flag)) return fail(std::string(CANCELLED_TEXT));
  if (auto st = verify_package(pkg, cache_path, ctx); !st) return st;

  ctx.verified_files->push_back(VerifiedPackage{.path = cache_path, .sha256 = pkg.sha256});
  emit_task_done(app, TaskDoneEvent{.id = pkg.id, .status = "ok", .message = std::nullopt});
  emit_setup_progress(app, static_cast<double>(index + 1) * ctx.package_weight);
  return {};
}

}  // namespace vt
