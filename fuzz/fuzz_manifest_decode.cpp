// Hostile manifests: the decoder must never crash, and whatever it accepts must come
// back unchanged through the fetch_manifest reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto m = vt::decode_manifest(doc);
  if (!m) {
    const auto& e = m.error();
    if (e.description.empty() || e.line < 1 || e.column < 1 || e.column > size + 1) __builtin_trap();
    return 0;
  }
  auto again = vt::decode_manifest(vt::manifest_to_json(*m));
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
