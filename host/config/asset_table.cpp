/*
 * Looks up embedded files by perfect hash and unpacks their brotli data. A lookup goes from key to
 * bucket, displacement, slot and record index, then compares the stored key. Content and script
 * hashes both start from that lookup, so they agree on which keys exist.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "config/asset_hash.h"

namespace quillory {

const AssetRecord* EmbeddedAssetTable::find(std::string_view key) const {
  const AssetTableData& d = *data_;
  // The counts are used as divisors in the hash functions, so an empty table must return before
  // hashing.
  if (d.record_count == 0 || d.bucket_count == 0 || d.slot_count == 0) return nullptr;
  const std::size_t b = asset_hash::bucket(key, d.seed, d.bucket_count);
  const std::size_t s = asset_hash::slot(key, d.seed, d.displacements[b], d.slot_count);
  const std::uint32_t index = d.slots[s];
  // Covers both an unused slot and an index beyond the records.
  if (index == asset_hash::kEmptySlot || index >= d.record_count) return nullptr;
  const AssetRecord& r = d.records[index];
  return r.key == key ? &r : nullptr;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const AssetRecord* r = find(key);
  if (!r) return std::nullopt;
  return brotli_decompress(r->data, r->size);
}

std::vector<std::string> EmbeddedAssetTable::script_hashes(std::string_view key) const {
  std::vector<std::string> out;
  if (const AssetRecord* r = find(key)) {
    out.reserve(r->script_hash_count);
    for (std::size_t i = 0; i < r->script_hash_count; ++i) out.emplace_back(r->script_hashes[i]);
  }
  return out;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kChunk = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  // The compressed size is only a first guess; the string grows as output arrives.
  out.reserve(size);
  std::array<std::uint8_t, kChunk> in_buf{};
  std::array<std::uint8_t, kChunk> out_buf{};
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();

  for (;;) {
    // Refill only once the decoder has used up the buffer, since next_in still points into it. A
    // 10000-byte record is fed as 4096, 4096 and 1808 bytes.
    if (avail_in == 0 && offset < size) {
      const std::size_t n = std::min(kChunk, size - offset);
      std::copy_n(data + offset, n, in_buf.data());
      offset += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append before looking at the result: the final output bytes can arrive together with
    // SUCCESS.
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0 || offset != size) return std::nullopt;  // bytes after the stream's end
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset >= size) return std::nullopt;  // truncated
        break;
      // Output was full; the next pass offers an empty buffer and keeps the unread input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace quillory
