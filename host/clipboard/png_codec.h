#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.h"
#include "framework/result.h"

namespace quillory {

// Largest image side the host accepts from anyone: clipboard images come from
// any X client, so dimensions are checked before anything is allocated.
inline constexpr std::uint32_t kMaxImageSide = 8000;

// What decode_png makes besides the pixels.
enum class PixelDigest {
  None,
  // ClipboardImage::rgba_sha256, hashed while the rows are decoded; left
  // empty where hashing failed.
  Sha256,
};

// Decodes PNG bytes to RGBA8. Fails with the decoder's message, or when the
// CRC of an image data chunk does not match; images over kMaxImageSide a side
// fail before their pixels are allocated.
fw::Result<ClipboardImage> decode_png(const std::uint8_t* data, std::size_t size,
                                      PixelDigest digest = PixelDigest::None);
inline fw::Result<ClipboardImage> decode_png(const std::vector<std::uint8_t>& bytes,
                                             PixelDigest digest = PixelDigest::None) {
  return decode_png(bytes.data(), bytes.size(), digest);
}

// The PNG file with only the chunks that define its pixels (IHDR, PLTE, tRNS,
// IDAT, IEND), when every decoder shows the pixels decode_png gives: bit
// depth 8 or less, no animation kept, no colour or gamma chunk left to apply.
// nullopt for anything else (16-bit, unknown critical chunks, malformed
// chunks): the pixels are then encoded anew.
std::optional<std::vector<std::uint8_t>> png_of_same_pixels(const std::uint8_t* data, std::size_t size);

// Encodes RGBA8 as a PNG file in memory, favouring speed over size.
fw::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba, std::size_t size, std::uint32_t width,
                                                 std::uint32_t height);
inline fw::Result<std::vector<std::uint8_t>> encode_png(const ClipboardImage& image) {
  return encode_png(image.rgba.data(), image.rgba.size(), image.width, image.height);
}

}  // namespace quillory
