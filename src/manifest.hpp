#pragma once
// The package manifest: its records, the strict decoder and its two sources.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vt {

struct InstallMode {
  std::string id;
  std::string label;
  std::string desc;
  bool operator==(const InstallMode&) const = default;
};

struct Pkg {
  std::string id;
  std::string file;
  std::string desc;
  std::uint64_t size = 0;
  std::string sha256;
  bool extract = false;
  std::string extract_to;             // JSON key "extractTo"
  std::size_t strip_components = 0;   // JSON key "stripComponents"
  std::vector<std::string> modes;
  bool required = false;
  bool operator==(const Pkg&) const = default;
};

struct Manifest {
  std::optional<std::string> schema;
  std::string version;
  std::optional<std::string> build_time;  // JSON key "buildTime"
  std::string base_url;                   // JSON key "baseUrl"
  std::vector<InstallMode> install_modes; // JSON key "installModes"
  std::vector<Pkg> packages;
  bool operator==(const Manifest&) const = default;
};

// The first problem of a document and where it was found.
struct ManifestDecodeError {
  std::string description;  // e.g. "missing field `size`"
  std::size_t line = 0;     // 1-based
  std::size_t column = 0;   // 1-based, counted in bytes
  // "{description} at line {line} column {column}"
  std::string text() const;
};

// Decodes one JSON document strictly (records in object or array form, unknown keys
// skipped, repeated keys, wrong types and trailing text refused, no byte-order mark).
std::expected<Manifest, ManifestDecodeError> decode_manifest(std::string_view document);

// The fetch_manifest reply: compact JSON, keys in record order, defaults written out.
std::string manifest_to_json(const Manifest& m);

// Every package whose modes list holds the mode, in manifest order.
std::vector<Pkg> packages_for_mode(const Manifest& m, std::string_view mode);

// The built-in online endpoint (a build setting, in its own translation unit).
extern const char* const ONLINE_MANIFEST_URL;
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{30};

// fetch_manifest_from(ONLINE_MANIFEST_URL, MANIFEST_TIMEOUT).
Result<Manifest> fetch_online_manifest();
// One GET of `url` with a new client and the given total time limit.
Result<Manifest> fetch_manifest_from(const std::string& url, std::chrono::milliseconds timeout);
// "manifest.json" beside the packages directory, else inside it.
Result<Manifest> load_local_manifest(const std::filesystem::path& packages_dir);

}  // namespace vt
