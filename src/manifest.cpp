/*
 * Turns a Manifest into the compact JSON reply, picks the packages for one install mode, and
 * obtains a manifest either by one HTTP GET or from a manifest.json file near a packages
 * directory. Both sources end in decode_manifest, so fetched and local text obey the same strict
 * rules. They differ only in how failures become messages. The array helpers build JSON arrays as
 * text and pass them to ObjectWriter raw, so each record's keys come out in member order.
 */
#include "manifest.hpp"

#include "file_io.hpp"
#include "http_client.hpp"
#include "json_out.hpp"
#include "utf8.hpp"

namespace vt {

namespace {

// An empty vector gives "[]". Each element goes through json::append_string, so quoting and
// escaping follow that helper.
std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    json::append_string(out, items[i]);
  }
  return out + "]";
}

std::string install_mode_json(const InstallMode& m) {
  return json::ObjectWriter().str("id", m.id).str("label", m.label).str("desc", m.desc).finish();
}

std::string pkg_json(const Pkg& p) {
  return json::ObjectWriter()
      .str("id", p.id)
      .str("file", p.file)
      .str("desc", p.desc)
      .uint("size", p.size)
      .str("sha256", p.sha256)
      .boolean("extract", p.extract)
      .str("extractTo", p.extract_to)
      .uint("stripComponents", p.strip_components)
      .raw("modes", string_array(p.modes))
      .boolean("required", p.required)
      .finish();
}

// Record form of string_array: whatever `one` returns is inserted without further escaping, so it
// must already be complete JSON text.
template <class T, class F>
std::string array_of(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += one(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string manifest_to_json(const Manifest& m) {
  return json::ObjectWriter()
      .opt_str("schema", m.schema)
      .str("version", m.version)
      .opt_str("buildTime", m.build_time)
      .str("baseUrl", m.base_url)
      .raw("installModes", array_of(m.install_modes, install_mode_json))
      .raw("packages", array_of(m.packages, pkg_json))
      .finish();
}

// A package that lists the same mode twice is still added once, because the inner loop stops at
// the first match. Matching packages are copied out in manifest order.
std::vector<Pkg> packages_for_mode(const Manifest& m, std::string_view mode) {
  std::vector<Pkg> out;
  for (const Pkg& p : m.packages) {
    for (const std::string& candidate : p.modes) {
      if (candidate == mode) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

Result<Manifest> fetch_online_manifest() { return fetch_manifest_from(ONLINE_MANIFEST_URL, MANIFEST_TIMEOUT); }

Result<Manifest> fetch_manifest_from(const std::string& url, std::chrono::milliseconds timeout) {
  std::string body;
  std::optional<long> refused_status;
  // on_response accepts only 200–299 and records any other status so the body is never stored.
  // refused_status is looked at only when get_stream itself reports no error.
  const http::StreamHandler handler{
      .on_response =
          [&](const http::Response& r) {
            if (r.status >= 200 && r.status <= 299) return true;
            refused_status = r.status;
            return false;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            body.append(chunk);
            return true;
          },
      .should_abort = nullptr,
  };
  // should_abort is null, so only the total timeout ends a stalled fetch.
  auto response = http::get_stream(url, {.total_timeout = timeout}, handler);
  if (!response) {
    switch (response.error().kind) {
      case http::ErrorKind::Builder: return fail("HTTP 客户端初始化失败: " + response.error().text);
      case http::ErrorKind::Body: return fail("解析 manifest 失败: " + std::string(http::BODY_ERROR));
      default: return fail("拉取 manifest 失败: " + response.error().text);
    }
  }
  if (refused_status) return fail("manifest HTTP " + http::status_text(*refused_status));
  auto manifest = decode_manifest(body);
  if (!manifest) return fail("解析 manifest 失败: " + std::string(http::BODY_ERROR));
  return std::move(*manifest);
}

Result<Manifest> load_local_manifest(const std::filesystem::path& packages_dir) {
  // A path ending in a separator, such as "/opt/pkgs/", has no filename, so its parent "/opt/pkgs"
  // is used. This gives beside = "/opt/manifest.json" and inside = "/opt/pkgs/manifest.json", just
  // as "/opt/pkgs" would.
  const std::filesystem::path dir = packages_dir.has_filename() ? packages_dir : packages_dir.parent_path();
  const std::filesystem::path beside = dir.parent_path() / "manifest.json";
  const std::filesystem::path inside = dir / "manifest.json";
  std::filesystem::path chosen;
  // When both files exist, the one beside the directory wins.
  if (exists(beside, Links::Follow)) chosen = beside;
  else if (exists(inside, Links::Follow)) chosen = inside;
  else return fail("离线模式但找不到 manifest.json（已检查: " + beside.string() + " 和 " + inside.string() + "）");

  // Read like every other source: a fifo in the file's place is refused, never waited on.
  auto text = read_whole_file(chosen, Links::Follow);
  if (!text) return fail("读取本地 manifest 失败: " + text.error());
  // The whole text is checked here, because the decoder checks UTF-8 only in keys and kept
  // strings.
  if (!is_valid_utf8(*text)) return fail("读取本地 manifest 失败: stream did not contain valid UTF-8");
  auto manifest = decode_manifest(*text);
  if (!manifest) return fail("解析本地 manifest 失败: " + manifest.error().text());
  return std::move(*manifest);
}

}  // namespace vt
