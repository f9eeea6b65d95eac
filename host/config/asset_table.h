#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// One embedded page file: its path in the page build ("/index.html") and its
// brotli-compressed bytes; documents also carry the CSP hashes of their
// inline scripts ("'sha256-<base64>'").
struct AssetRecord {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  const std::string_view* script_hashes;
  std::size_t script_hash_count;
};

// Read-only data written by the build-time generator.
struct AssetTableData {
  const AssetRecord* records;
  std::size_t record_count;
  const std::uint32_t* displacements;  // one per bucket
  std::size_t bucket_count;
  const std::uint32_t* slots;  // slot -> record index, or kEmptySlot
  std::size_t slot_count;
  std::uint64_t seed;
};

class EmbeddedAssetTable {
 public:
  explicit EmbeddedAssetTable(const AssetTableData& data) : data_(&data) {}

  // Constant-time lookup; the stored key is compared, so an unknown key that
  // lands on an occupied slot still finds nothing.
  const AssetRecord* find(std::string_view key) const;

  // Decompressed content; nothing for a missing key or a record that does
  // not decompress.
  std::optional<std::string> get(std::string_view key) const;

  // Hashes for the document's script-src (empty for other files).
  std::vector<std::string> script_hashes(std::string_view key) const;

  std::span<const AssetRecord> records() const { return {data_->records, data_->record_count}; }

 private:
  const AssetTableData* data_;
};

// Streaming brotli decode through 4096-byte buffers. A corrupt or truncated
// stream, or trailing bytes after its end, give nothing.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace quillory
