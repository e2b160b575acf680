#pragma once
// A one-shot SHA-256 through another OpenSSL entry point than the engine's streaming one.
#include <openssl/evp.h>

#include <string>
#include <string_view>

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

}  // namespace vt::test
