#include "clipboard/thumbnail.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "clipboard/png_codec.h"

namespace quillory {
namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Samples per axis of each source block a thumbnail pixel averages.
constexpr std::uint32_t kThumbnailSamples = 4;

std::uint32_t rounded_ratio(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // round(a * b / c) as the page's Math.round does it, for positive values.
  return static_cast<std::uint32_t>(
      std::floor(static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(c) + 0.5));
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint32_t scaled = std::max<std::uint32_t>(1, rounded_ratio(width, kThumbnailHeight, height));
  if (scaled <= kMaxThumbnailWidth) return {scaled, kThumbnailHeight};
  return {kMaxThumbnailWidth, std::max<std::uint32_t>(1, rounded_ratio(height, kMaxThumbnailWidth, width))};
}

fw::Result<std::vector<std::uint8_t>> thumbnail_png(const std::uint8_t* rgba, std::size_t size, std::uint32_t width,
                                                    std::uint32_t height) {
  using R = fw::Result<std::vector<std::uint8_t>>;
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
      size != std::uint64_t{width} * height * 4) {
    return R::fail("image data does not match its dimensions");
  }
  const ThumbnailSize target = thumbnail_size(width, height);
  // gdk-pixbuf only reads the pixels here (no copy); its bilinear filter
  // averages each source box on reduction and weights colours by alpha.
  Pixbuf source(gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                         static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr));
  if (!source) return R::fail("out of memory");
  // Averaging every pixel of 8000×8000 takes 235 ms; a grid of samples per
  // output pixel first (as the page's own downscale does) takes 4 ms.
  const auto sampled = [](std::uint32_t side, std::uint32_t out) {
    return std::min<std::uint64_t>(side, std::uint64_t{out} * kThumbnailSamples);
  };
  const auto sampled_width = static_cast<int>(sampled(width, target.width));
  const auto sampled_height = static_cast<int>(sampled(height, target.height));
  if (sampled_width < static_cast<int>(width) || sampled_height < static_cast<int>(height)) {
    source.reset(gdk_pixbuf_scale_simple(source.get(), sampled_width, sampled_height, GDK_INTERP_NEAREST));
    if (!source) return R::fail("out of memory");
  }
  Pixbuf scaled(gdk_pixbuf_scale_simple(source.get(), static_cast<int>(target.width), static_cast<int>(target.height),
                                        GDK_INTERP_BILINEAR));
  if (!scaled) return R::fail("out of memory");
  const auto row = static_cast<std::size_t>(target.width) * 4;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(scaled.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
  std::vector<std::uint8_t> packed(row * target.height);
  for (std::uint32_t y = 0; y < target.height; ++y) std::memcpy(packed.data() + y * row, pixels + y * stride, row);
  return encode_png(packed.data(), packed.size(), target.width, target.height);
}

}  // namespace quillory
