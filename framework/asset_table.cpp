// The embedded page table: exact-key lookup, Brotli-decompressed on every request.
#include <brotli/decode.h>

#include <algorithm>

#include "webview_app.hpp"

namespace vtfw {

// Entries are kept in the given order; every query below scans them linearly, so when two entries
// share a key the first one wins.
AssetTable::AssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  auto it = std::ranges::find(entries_, key, &Entry::key);
  if (it == entries_.end()) return std::nullopt;

  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr) return std::nullopt;
  // The output buffer starts at the compressed size but at least 64 bytes, and doubles each time
  // the decoder has filled it: a 40-byte body starts at 64, then 128, 256 and so on until the
  // stream ends.
  std::string out(std::max<std::size_t>(it->brotli.size(), 64), '\0');
  std::size_t avail_in = it->brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(it->brotli.data());
  std::size_t written = 0;
  // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once; it stops on SUCCESS, on ERROR,
  // or on NEEDS_MORE_INPUT, which here means a truncated body because all input is handed over at
  // once.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t avail_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    rc = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The output pointer is rebuilt from `written` on each pass because a resize may move the
    // buffer.
    written = out.size() - avail_out;
  }
  // The decoder is destroyed before the result is checked, so it is released on every path after
  // creation; leftover input counts as failure too.
  BrotliDecoderDestroyInstance(dec);
  // A truncated or corrupt stream is not a page.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string_view> AssetTable::mime_type(std::string_view key) const {
  auto it = std::ranges::find(entries_, key, &Entry::key);
  if (it == entries_.end()) return std::nullopt;
  return it->mime;
}

bool AssetTable::contains(std::string_view key) const {
  return std::ranges::find(entries_, key, &Entry::key) != entries_.end();
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

}  // namespace vtfw
