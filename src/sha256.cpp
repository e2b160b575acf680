/*
 * Wraps an OpenSSL EVP digest context in Sha256 and uses it for two streaming jobs: hashing a file
 * in place, and hashing the bytes of a copy as they are written. A Sha256 whose setup failed
 * reports !ok(), and every later update and finish fails, which the callers turn into one error
 * text.
 */
#include "sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "file_io.hpp"

namespace vt {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A context that cannot be initialised is freed at once, leaving ctx_ null as the single failure
  // mark.
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::update(const void* data, std::size_t size) { return ctx_ && EVP_DigestUpdate(ctx_, data, size) == 1; }

std::optional<std::string> Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // SHA-256 gives 32 bytes, so the text is 64 lower-case digits, high nibble first.
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 0x0F]);
  }
  return hex;
}

Result<std::string> sha256_of_file(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& on_read) {
  auto fd = open_source(path, Links::Refuse);
  if (!fd) return fail("打开文件: " + fd.error());
  Sha256 sha;
  if (!sha.ok()) return fail("SHA-256 不可用");
  // One zeroed buffer for the whole pass.
  std::vector<unsigned char> buf(HASH_CHUNK_SIZE, 0);
  std::uint64_t hashed = 0;
  for (;;) {
    ssize_t n = read_some(fd->get(), buf.data(), buf.size());
    if (n < 0) return fail("读取: " + os_error_text(errno));
    if (n == 0) break;
    if (!sha.update(buf.data(), static_cast<std::size_t>(n))) return fail("SHA-256 不可用");
    hashed += static_cast<std::uint64_t>(n);
    if (on_read) on_read(hashed);
  }
  auto hex = sha.finish_hex();
  if (!hex) return fail("SHA-256 不可用");
  return *hex;
}

Result<std::string> copy_file_hashed(const std::filesystem::path& src, const std::filesystem::path& dst) {
  Sha256 sha;
  if (!sha.ok()) return fail("SHA-256 不可用");
  bool hashed = true;
  auto copied = copy_regular_file(src, dst, Links::Refuse, Existing::Remove, [&](const unsigned char* data, std::size_t size) {
    // update is called first, so each chunk is still offered after a failure, while hashed stays
    // false once any update fails.
    hashed = sha.update(data, size) && hashed;
  });
  if (!copied) return fail(copied.error().text);
  auto hex = hashed ? sha.finish_hex() : std::nullopt;
  if (!hex) {
    (void)::unlink(dst.c_str());
    return fail("SHA-256 不可用");
  }
  return *hex;
}

}  // namespace vt
