#pragma once
#include <filesystem>
#include <string>

namespace vt {

// A package file in the cache that passed verification, with the manifest's digest,
// which its copies are held to again.
struct VerifiedPackage {
  std::filesystem::path path;
  std::string sha256;
  bool operator==(const VerifiedPackage&) const = default;
};

}  // namespace vt
