#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clipboard/backend.h"
#include "framework/result.h"

namespace quillory {

// Largest image side the host accepts from anyone: clipboard images come from
// any X client, so dimensions are checked before anything is allocated.
inline constexpr std::uint32_t kMaxImageSide = 8000;

// Decodes PNG bytes to RGBA8. Fails with the decoder's message; images over
// kMaxImageSide a side fail before their pixels are allocated.
fw::Result<ClipboardImage> decode_png(const std::uint8_t* data, std::size_t size);
inline fw::Result<ClipboardImage> decode_png(const std::vector<std::uint8_t>& bytes) {
  return decode_png(bytes.data(), bytes.size());
}

// Encodes RGBA8 as a PNG file in memory.
fw::Result<std::vector<std::uint8_t>> encode_png(const ClipboardImage& image);

}  // namespace quillory
