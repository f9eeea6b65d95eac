/*
 * Checks PNG encoding and decoding against known pixels, using CRC-32, zlib and Adam7 writers of
 * its own to build files byte by byte. An image from known_pixels becomes a file through
 * encode_png or interlaced_png, and the whole-file and stream decoders must then agree on its
 * pixels and digest. Damaged files are made by editing an encoded one at fixed offsets, which rely
 * on the 8-byte signature and 25-byte header chunk coming first. The final test is separate and
 * covers the error text for a display that cannot be opened.
 */
#include <gtest/gtest.h>

#include "clipboard/fingerprint.h"
#include "clipboard/png_codec.h"
#include "clipboard/x11/x11_clipboard.h"

namespace quillory {
namespace {

// The CRC that PNG chunks carry, computed bit by bit. The register starts as all ones and is
// inverted at the end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores integers with the most significant byte first: 13 becomes 00 00 00 0D.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A tiny file whose header claims the given size; no pixel data follows.
std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> chunk = {'I', 'H', 'D', 'R'};
  put_be32(chunk, width);
  put_be32(chunk, height);
  // Eight bits per channel, colour type 6 (RGBA), standard compression and filtering, not
  // interlaced.
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  // Two 4-byte sizes plus the five bytes above; the chunk type is not counted.
  put_be32(png, 13);
  png.insert(png.end(), chunk.begin(), chunk.end());
  put_be32(png, crc32(chunk.data(), chunk.size()));
  return png;
}

// Gives neighbouring pixels different values, wrapping at 256. Pixel 7 is {3, 248, 21, 128}, as 7
// * 37 = 259 wraps to 3. Alpha is 7 or 128, never opaque, so a lost or premultiplied alpha shows
// up.
ClipboardImage known_pixels(std::uint32_t w, std::uint32_t h) {
  ClipboardImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i),
                                         static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i % 2 ? 128 : 7)});
  }
  return image;
}

TEST(PngCodec, RoundTripIsExactForOddWidthAndPartialAlpha) {
  const auto image = known_pixels(5, 3);
  auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_png(png.value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value().width, 5u);
  EXPECT_EQ(back.value().height, 3u);
  // Compared byte for byte: at alpha 7, a trip through premultiplied colour would round the
  // channels away.
  EXPECT_EQ(back.value().rgba, image.rgba);
}

TEST(PngCodec, RefusesBadInputWithoutAllocatingForIt) {
  EXPECT_FALSE(decode_png(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(decode_png(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}));
  // Headers claiming huge images fail at once, before any pixel buffer exists.
  for (auto [w, h] : {std::pair{100000u, 100000u}, {8001u, 1u}, {1u, 8001u}, {0x7FFFFFFFu, 0x7FFFFFFFu}}) {
    // The 8001 cases exceed the limit on one side only and hold just 8001 pixels, so a check on
    // the area alone would let them through.
    auto result = decode_png(png_header_only(w, h));
    EXPECT_FALSE(result) << w << "x" << h;
  }
  // A plausible header with no image data is still a failure, not a crash.
  EXPECT_FALSE(decode_png(png_header_only(8000, 8000)));
}

// A chunk of the given type and data, with its CRC.
std::vector<std::uint8_t> chunk(const char* type, const std::vector<std::uint8_t>& data) {
  // Takes exactly four characters of the type. Type and data are joined because the CRC runs over
  // both, while the length counts the data alone.
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  std::vector<std::uint8_t> out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), body.begin(), body.end());
  put_be32(out, crc32(body.data(), body.size()));
  return out;
}

// The file with `extra` right after its header chunk (8 + 25 bytes in).
std::vector<std::uint8_t> with_after_header(std::vector<std::uint8_t> png, const std::vector<std::uint8_t>& extra) {
  // The header chunk is 4 length, 4 type, 13 data and 4 CRC bytes. The file is taken by value, so
  // the caller's copy stays as it was.
  png.insert(png.begin() + 33, extra.begin(), extra.end());
  return png;
}

TEST(PngCodec, AnOwnersFileKeepsOnlyTheChunksThatDefineItsPixels) {
  const auto image = known_pixels(7, 4);
  const auto plain = encode_png(image).value();
  std::vector<std::uint8_t> extras;
  // A lowercase first letter marks a chunk that decoders may ignore. The iCCP data after its name
  // is not a real compressed profile, yet the file must still decode.
  for (const auto& c : {chunk("gAMA", {0, 0, 0xB1, 0x8F}), chunk("tEXt", {'S', 'o', 'f', 't', 0, 'x'}),
                        chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}), chunk("iCCP", {'p', 0, 0, 1, 2, 3})})
    extras.insert(extras.end(), c.begin(), c.end());
  const auto decorated = with_after_header(plain, extras);
  ASSERT_TRUE(decode_png(decorated));

  auto kept = png_of_same_pixels(decorated.data(), decorated.size());
  ASSERT_TRUE(kept);
  // Stricter than equal pixels: the four extras are gone and every other byte is unchanged.
  EXPECT_EQ(*kept, plain);
  EXPECT_EQ(decode_png(*kept).value().rgba, image.rgba);
}

TEST(PngCodec, FilesWhosePixelsCouldDecodeDifferentlyAreNotKept) {
  const auto plain = encode_png(known_pixels(3, 3)).value();
  auto sixteen_bit = plain;
  // The bit depth: 8 signature, 4 length, 4 type, 4 width and 4 height bytes come before it.
  sixteen_bit[24] = 16;
  auto truncated = plain;
  // Cuts off the last chunk's CRC and the final letter of its type.
  truncated.resize(truncated.size() - 5);
  auto overlong = plain;
  overlong[33] = 0x7F;  // the first data chunk claims 2 GB
  // An uppercase first letter marks a chunk as critical, so "ABCD" may not be skipped the way the
  // extras in the previous test are.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"16-bit", sixteen_bit},
      {"unknown critical chunk", with_after_header(plain, chunk("ABCD", {1}))},
      {"truncated", truncated},
      {"chunk longer than the file", overlong},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a'}},
      {"empty", {}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(png_of_same_pixels(bytes.data(), bytes.size())) << name;
}

// A zlib stream of stored (uncompressed) blocks.
std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& data) {
  // The two header bytes read as one number must be a multiple of 31: 0x7801 is 30721, or 31 *
  // 991.
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t at = 0;
  // The test comes last so that empty data still gets one final block.
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465, and only
    // the second is marked final.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
    out.push_back(at + n == data.size() ? 1 : 0);
    // The length, low byte first, followed by its complement, which decoders use as a check.
    out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
  // Adler-32 over the uncompressed data, stored big-endian unlike the block lengths. A single byte
  // 1 gives a = 2 and b = 2, so 00 02 00 02.
  std::uint32_t a = 1, b = 0;
  for (auto byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, b << 16 | a);
  return out;
}

// The image as an interlaced (Adam7) RGBA file, every scanline unfiltered.
std::vector<std::uint8_t> interlaced_png(const ClipboardImage& image) {
  // First column and row, then column and row step, for each of the seven Adam7 passes.
  static constexpr std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr std::uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<std::uint8_t> raw;
  for (int pass = 0; pass < 7; ++pass) {
    // A pass without columns must not leave filter bytes behind. At width 3 the second pass,
    // starting at column 4, is skipped; a pass without rows ends by itself in the loop below.
    if (x0[pass] >= image.width) continue;
    for (std::uint32_t y = y0[pass]; y < image.height; y += dy[pass]) {
      // Each scanline opens with its filter type, 0 for none.
      raw.push_back(0);
      for (std::uint32_t x = x0[pass]; x < image.width; x += dx[pass]) {
        const auto* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
        raw.insert(raw.end(), p, p + 4);
      }
    }
  }
  std::vector<std::uint8_t> header;
  put_be32(header, image.width);
  put_be32(header, image.height);
  header.insert(header.end(), {8, 6, 0, 0, 1});
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : {chunk("IHDR", header), chunk("IDAT", zlib_stored(raw)), chunk("IEND", {})})
    png.insert(png.end(), c.begin(), c.end());
  return png;
}

// The file fed to a stream decoder `piece` bytes at a time.
fw::Result<ClipboardImage> streamed(const std::vector<std::uint8_t>& png, std::size_t piece,
                                    PixelDigest digest = PixelDigest::None) {
  // The piece size must not be 0, or the loop would not advance. finish() is given the whole file
  // as well, not just the pieces.
  PngStreamDecoder decoder(digest);
  for (std::size_t at = 0; at < png.size(); at += piece) {
    decoder.feed(std::string_view(reinterpret_cast<const char*>(png.data()) + at, std::min(piece, png.size() - at)));
  }
  return decoder.finish(png.data(), png.size());
}

TEST(PngCodec, DigestIsThatOfTheDecodedPixels) {
  // Tall enough that rows are handed to the hashing in several batches.
  const auto tall = known_pixels(301, 2000);
  const auto small = known_pixels(13, 11);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"rows in batches", encode_png(tall).value()},
      {"one row", encode_png(known_pixels(7, 1)).value()},
      {"interlaced", interlaced_png(small)},
  };
  for (const auto& [name, png] : cases) {
    auto plain = decode_png(png);
    auto hashed = decode_png(png, PixelDigest::Sha256);
    ASSERT_TRUE(plain && hashed) << name;
    // The digest is filled only when asked for, and asking must not alter the pixels.
    EXPECT_TRUE(plain.value().rgba_sha256.empty()) << name;
    EXPECT_EQ(hashed.value().rgba, plain.value().rgba) << name;
    EXPECT_EQ(hashed.value().rgba_sha256, sha256_hex(plain.value().rgba.data(), plain.value().rgba.size())) << name;
  }
  // The loop compares the decoder only with itself, so these two lines tie the results to the
  // source pixels.
  EXPECT_EQ(decode_png(interlaced_png(small)).value().rgba, small.rgba);
  EXPECT_EQ(decode_png(cases[0].second).value().rgba, tall.rgba);
}

TEST(PngCodec, AFileDecodedWhileItArrivesGivesTheSamePixelsAndDigest) {
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"rows in batches", encode_png(known_pixels(301, 2000)).value()},
      {"one row", encode_png(known_pixels(7, 1)).value()},
      {"interlaced", interlaced_png(known_pixels(13, 11))},
  };
  for (const auto& [name, png] : cases) {
    const auto whole = decode_png(png, PixelDigest::Sha256);
    ASSERT_TRUE(whole) << name;
    // Single bytes split every length, type and checksum; the full size delivers the file in one
    // feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, png.size()}) {
      auto image = streamed(png, piece, PixelDigest::Sha256);
      ASSERT_TRUE(image) << name << " in pieces of " << piece << ": " << image.error();
      EXPECT_EQ(image.value().width, whole.value().width) << name;
      EXPECT_EQ(image.value().rgba, whole.value().rgba) << name << " in pieces of " << piece;
      EXPECT_EQ(image.value().rgba_sha256, whole.value().rgba_sha256) << name << " in pieces of " << piece;
    }
  }
  // Nothing fed: the whole file is decoded at the end.
  PngStreamDecoder unfed;
  EXPECT_EQ(unfed.finish(cases[1].second.data(), cases[1].second.size()).value().rgba,
            decode_png(cases[1].second).value().rgba);
}

TEST(PngCodec, AStreamCutShortFailsAndOneAbandonedEndsWithoutWaiting) {
  const auto png = encode_png(known_pixels(301, 200)).value();
  const std::vector<std::uint8_t> half(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  EXPECT_FALSE(streamed(half, 4096));
  EXPECT_FALSE(streamed(png_header_only(3, 3), 5));
  // Never finished. The check is that its destructor returns at the end of the test although half
  // the file never came.
  PngStreamDecoder abandoned;
  abandoned.feed(std::string_view(reinterpret_cast<const char*>(half.data()), half.size()));
}

// The decoder reads no checksum past the last row: a change there must still
// be refused, not decoded to other pixels.
TEST(PngCodec, EveryChangedBitOfTheImageDataIsRefused) {
  const auto png = encode_png(known_pixels(37, 23)).value();
  const std::size_t idat = 33;  // right after the header chunk
  ASSERT_EQ(std::string(png.begin() + idat + 4, png.begin() + idat + 8), "IDAT");
  // The end of the first data chunk: its data length plus 12 for length, type and CRC. The first
  // byte is widened so that its shift by 24 is not done in int.
  const std::size_t end =
      idat + 12 + (std::size_t{png[idat]} << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3]);
  // Starts after length and type, so the flips cover the compressed data and the chunk's CRC. The
  // image is small because each bit costs two decodes.
  for (std::size_t at = idat + 8; at < end; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      auto changed = png;
      changed[at] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(decode_png(changed)) << "byte " << at << " bit " << bit;
      EXPECT_FALSE(streamed(changed, 64)) << "streamed, byte " << at << " bit " << bit;
    }
  }
}

TEST(PngCodec, EncodeChecksTheDataLength) {
  // 2 by 2 RGBA needs 16 bytes, so 15 is one short. The empty image below has a matching length of
  // 0 and is refused all the same.
  EXPECT_FALSE(encode_png(ClipboardImage{2, 2, std::vector<std::uint8_t>(15)}));
  EXPECT_FALSE(encode_png(ClipboardImage{0, 0, {}}));
}

TEST(X11Opening, UnreachableDisplayGivesAnUnknownErrorText) {
  x11::X11ClipboardOptions options;
  options.display = ":9987";
  auto opened = x11::open_x11_clipboard(options);
  ASSERT_FALSE(opened);
  // rfind from position 0 is a prefix test, so the detail after the colon may vary.
  EXPECT_EQ(opened.error().rfind("Unknown error while interacting with the clipboard: ", 0), 0u) << opened.error();
}

}  // namespace
}  // namespace quillory
