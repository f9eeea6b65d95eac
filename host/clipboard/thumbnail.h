#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/result.h"

namespace quillory {

// The preview of a clipboard image is this high; the page's own thumbnail
// (web/clipboard/image-processing.ts) uses the same size rule.
inline constexpr std::uint32_t kThumbnailHeight = 150;
// A strip of 8000×1 must not ask for a preview a million pixels wide: the
// width is capped and the height follows.
inline constexpr std::uint32_t kMaxThumbnailWidth = 8 * kThumbnailHeight;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// round(width * 150 / height) wide and 150 high (at least 1 wide): lower
// images are enlarged; past kMaxThumbnailWidth the width is capped instead.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The RGBA pixels scaled to thumbnail_size (area-averaged when reduced,
// colours weighted by alpha) and encoded as a PNG file.
fw::Result<std::vector<std::uint8_t>> thumbnail_png(const std::uint8_t* rgba, std::size_t size, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace quillory
