#pragma once
// The package manifest: its records, the strict decoder and its two sources.
#include <cstddef>
#include <cstdint>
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
};

struct Manifest {
  std::optional<std::string> schema;
  std::string version;
  std::optional<std::string> build_time;  // JSON key "buildTime"
  std::string base_url;                   // JSON key "baseUrl"
  std::vector<InstallMode> install_modes; // JSON key "installModes"
  std::vector<Pkg> packages;
};

// Decodes one JSON document; the error carries the reader's description of the
// first problem and its line and column.
Result<Manifest> decode_manifest(std::string_view document);

// The fetch_manifest reply: compact JSON, keys in record order, defaults written out.
std::string manifest_to_json(const Manifest& m);

// Every package whose modes list holds the mode, in manifest order.
std::vector<Pkg> packages_for_mode(const Manifest& m, std::string_view mode);

// The built-in online endpoint (a build setting, in its own translation unit).
extern const char* const ONLINE_MANIFEST_URL;

Result<Manifest> fetch_online_manifest();
Result<Manifest> load_local_manifest(const std::filesystem::path& packages_dir);

}  // namespace vt
