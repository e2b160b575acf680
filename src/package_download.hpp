#pragma once
// Putting one package into the download cache and proving it by its SHA-256 digest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "events.hpp"
#include "manifest.hpp"
#include "result.hpp"
#include "sha256.hpp"
#include "verified_package.hpp"

namespace vt {

inline constexpr std::size_t DIGEST_PREVIEW_CHARS = 16;
inline constexpr double MIN_ELAPSED_SECONDS = 0.001;


struct PackageContext {
  std::string base_url;
  std::filesystem::path cache_dir;
  std::optional<std::filesystem::path> offline_dir;
  EventSink* app = nullptr;
  CancelFlag cancel_flag;
  double package_weight = 0;
  std::vector<VerifiedPackage>* verified_files = nullptr;
};

Status process_package(const Pkg& pkg, std::size_t index, std::size_t count, PackageContext& ctx);
Status download_package(const std::string& url, const std::filesystem::path& cache_path, const std::string& id,
                        EventSink& app, const CancelFlag& cancel_flag);
// The first hashing pass, and on a mismatch the one fresh download and the second pass.
Status verify_package(const Pkg& pkg, const std::filesystem::path& cache_path, PackageContext& ctx);
Result<std::string> sha256_with_progress(const std::filesystem::path& path, const std::string& id, EventSink& app);
Result<std::string> sha256_file(const std::filesystem::path& path);
std::string human_size(std::uint64_t bytes);
}  // namespace vt
