#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// The perfect hash of the embedded asset table, shared by the build-time
// generator and the lookup: a key picks a bucket with the table seed, and the
// bucket's displacement picks the key's slot.
namespace quillory::asset_hash {

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

inline std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

inline std::size_t bucket(std::string_view key, std::uint64_t seed, std::size_t buckets) {
  return static_cast<std::size_t>(hash(key, seed) % buckets);
}

inline std::size_t slot(std::string_view key, std::uint64_t seed, std::uint32_t displacement, std::size_t slots) {
  const std::uint64_t mixed = seed ^ (0x9e3779b97f4a7c15ull * (static_cast<std::uint64_t>(displacement) + 1));
  return static_cast<std::size_t>(hash(key, mixed) % slots);
}

}  // namespace quillory::asset_hash
