#pragma once
// A one-shot SHA-256 through another OpenSSL entry point than the engine's streaming one.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "package_download.hpp"

namespace vt::test {

inline std::string digest_of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Files as the download step hands them on when each passed as it is now: the digest of
// what the file holds (of nothing, for a file that is missing).
inline std::vector<VerifiedPackage> as_verified(const std::vector<std::filesystem::path>& files) {
  std::vector<VerifiedPackage> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    out.push_back({f, digest_of(bytes.str())});
  }
  return out;
}

}  // namespace vt::test
