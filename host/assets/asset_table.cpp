/*
 * Finds a built-in file by scanning the entry table for its key and unpacks the match into a new
 * string. lookup passes the entry's bytes to brotli_decompress, so an absent key and a broken
 * stream both come back as nullopt; contains compares keys only and decompresses nothing.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vondrel {

extern const EmbeddedFile kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetsCount;

const AssetTable& AssetTable::embedded() {
  // Built on the first call; C++ runs this initialisation once even when several threads arrive
  // together.
  static const AssetTable table({kEmbeddedAssets, kEmbeddedAssetsCount});
  return table;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  for (;;) {
    uint8_t buffer[16384];
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    // The output is appended before the result is examined because the final round can deliver
    // bytes together with SUCCESS. The decoder advances next_in and avail_in itself, so the next
    // round resumes where this one stopped.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (key == entry.key) return brotli_decompress({entry.data, entry.size});
  }
  return std::nullopt;
}

bool AssetTable::contains(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (key == entry.key) return true;
  }
  return false;
}

}  // namespace vondrel
