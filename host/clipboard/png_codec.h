#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// decode_png of a file whose bytes still arrive: fed piece by piece, decoded
// meanwhile on a thread of its own, so the decode overlaps the transfer.
// Destroying it unfinished abandons the decode.
class PngStreamDecoder {
 public:
  explicit PngStreamDecoder(PixelDigest digest = PixelDigest::None) : digest_(digest) {}
  ~PngStreamDecoder();
  PngStreamDecoder(const PngStreamDecoder&) = delete;
  PngStreamDecoder& operator=(const PngStreamDecoder&) = delete;

  // The next bytes of the file.
  void feed(std::string_view bytes);
  // `data` is the whole file, every byte fed or none: the result decode_png
  // gives for it (decoded here when nothing was fed).
  fw::Result<ClipboardImage> finish(const std::uint8_t* data, std::size_t size);

 private:
  void run();
  int read(std::uint8_t* out, std::size_t length);

  const PixelDigest digest_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::string> pieces_;                    // guarded by mu_
  std::size_t taken_ = 0;                             // of pieces_.front(), guarded by mu_
  bool ended_ = false;                                // guarded by mu_
  bool abandoned_ = false;                            // guarded by mu_
  bool decoder_done_ = false;                         // guarded by mu_
  bool fed_ = false;                                  // feeder's thread only
  std::optional<fw::Result<ClipboardImage>> result_;  // the decoder's until it is joined
  std::thread decoder_;
};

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
