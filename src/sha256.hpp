#pragma once
// SHA-256 in lower-case hexadecimal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "result.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vt {

inline constexpr std::size_t HASH_CHUNK_SIZE = 1024 * 1024;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  bool update(const void* data, std::size_t size);
  std::optional<std::string> finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of the regular file at path (a link is refused), read in blocks of
// HASH_CHUNK_SIZE; on_read sees the running count after each non-empty read.
Result<std::string> sha256_of_file(const std::filesystem::path& path,
                                   const std::function<void(std::uint64_t)>& on_read = {});

// Copies the regular file at src (a link is refused, not followed) to a fresh file at
// dst with src's permission bits, and gives the digest of exactly the bytes written;
// or the system's error text.
Result<std::string> copy_file_hashed(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace vt
