/*
 * Checks thumbnail sizing and scaling without stored image files: inputs are built in memory, and
 * the PNG that comes back is decoded so its pixels can be compared. Expected dimensions for the
 * scaling test come from thumbnail_size itself, so only the table of literal sizes pins the sizing
 * rule down.
 */
#include <gtest/gtest.h>

#include <array>

#include "clipboard/png_codec.h"
#include "clipboard/thumbnail.h"

namespace quillory {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) rgba.insert(rgba.end(), px.begin(), px.end());
  return rgba;
}

TEST(Thumbnail, SizeIs150HighKeepsTheRatioAndCapsStrips) {
  struct Case {
    std::uint32_t w, h;
    ThumbnailSize want;
  };
  // 3840x2160 gives 3840 * 150 / 2160 = 266.7, so 267 wide. 9x1 would be 1350 wide; capped at
  // 1200, its height becomes 1200 / 9 = 133. Neither side drops to 0: 8000x2 works out at 0.3 high
  // and yields 1.
  const Case cases[] = {
      {300, 600, {75, 150}},     {40, 20, {300, 150}}, {3840, 2160, {267, 150}}, {8000, 8000, {150, 150}},
      {1, 8000, {1, 150}},       {8000, 2, {1200, 1}}, {1200, 150, {1200, 150}}, {1201, 150, {1200, 150}},
      {8000, 1000, {1200, 150}}, {9, 1, {1200, 133}},  {1, 1, {150, 150}},       {3, 2, {225, 150}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Thumbnail, PngOfTheScaledPixels) {
  struct Case {
    std::uint32_t w, h;
  };
  // Covers shrinking, enlarging, the width cap and the one-pixel minimum. A single colour must
  // survive resampling unchanged, which allows an exact comparison.
  for (const Case c : {Case{300, 600}, Case{40, 20}, Case{8000, 2}, Case{1, 8000}}) {
    const auto rgba = solid(c.w, c.h, {10, 200, 30, 255});
    auto png = thumbnail_png(rgba.data(), rgba.size(), c.w, c.h);
    ASSERT_TRUE(png) << png.error();
    auto decoded = decode_png(png.value());
    ASSERT_TRUE(decoded) << decoded.error();
    const auto want = thumbnail_size(c.w, c.h);
    EXPECT_EQ(decoded.value().width, want.width) << c.w << "x" << c.h;
    EXPECT_EQ(decoded.value().height, want.height) << c.w << "x" << c.h;
    EXPECT_EQ(decoded.value().rgba, solid(want.width, want.height, {10, 200, 30, 255})) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, ReductionAveragesAreasAndIgnoresTransparentColour) {
  // Columns alternate opaque white and transparent red: every output pixel is
  // white at about half alpha, neither pink nor a sample of one column.
  const std::uint32_t w = 600, h = 300;
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Halving to 300x150 merges two opaque and two transparent pixels: alpha is 255 / 2, about
      // 128. Green and blue stay near 255 only if colour is weighted by alpha; a plain average
      // would give about 128.
      if (x % 2) rgba.insert(rgba.end(), {255, 0, 0, 0});
      else rgba.insert(rgba.end(), {255, 255, 255, 255});
    }
  auto png = thumbnail_png(rgba.data(), rgba.size(), w, h);
  ASSERT_TRUE(png) << png.error();
  auto decoded = decode_png(png.value());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded.value().width, 300u);
  const auto& out = decoded.value().rgba;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    EXPECT_NEAR(out[i + 3], 128, 3) << i;
    EXPECT_GE(out[i + 1], 250) << i;
    EXPECT_GE(out[i + 2], 250) << i;
    // Stops at the first bad pixel instead of reporting up to 45,000.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Thumbnail, RefusesPixelsThatDoNotMatchTheSize) {
  const auto rgba = solid(4, 4, {1, 2, 3, 4});
  // 60 bytes where 4x4 RGBA needs 64.
  EXPECT_FALSE(thumbnail_png(rgba.data(), rgba.size() - 4, 4, 4));
  EXPECT_FALSE(thumbnail_png(rgba.data(), rgba.size(), 0, 4));
  EXPECT_FALSE(thumbnail_png(rgba.data(), rgba.size(), 8001, 0));
}

}  // namespace
}  // namespace quillory
