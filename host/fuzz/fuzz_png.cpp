// PNG intake: clipboard image bytes from any X client, with the size caps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clipboard/png_codec.h"

// The file decoded while it arrives, in pieces of a size the input picks.
fw::Result<quillory::ClipboardImage> streamed(const std::uint8_t* data, std::size_t size) {
  quillory::PngStreamDecoder decoder;
  const std::size_t piece = size > 0 ? 1 + data[size - 1] % 64 : 1;
  for (std::size_t at = 0; at < size; at += piece) {
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at)));
  }
  return decoder.finish(data, size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = quillory::decode_png(data, size);
  // Decoded as it arrives or all at once, a file gives the same answer.
  auto arriving = streamed(data, size);
  if (bool(arriving) != bool(image) || (image && arriving.value().rgba != image.value().rgba)) __builtin_trap();
  if (!image) return 0;
  const auto& pixels = image.value();
  if (pixels.width < 1 || pixels.height < 1 || pixels.width > quillory::kMaxImageSide ||
      pixels.height > quillory::kMaxImageSide || pixels.rgba.size() != std::size_t{pixels.width} * pixels.height * 4) {
    __builtin_trap();
  }
  // A file kept for its pixels decodes to exactly the same pixels.
  if (auto kept = quillory::png_of_same_pixels(data, size)) {
    auto again = quillory::decode_png(*kept);
    if (!again || again.value().rgba != pixels.rgba) __builtin_trap();
  }
  // Small images also make the round trip the app takes when it writes one.
  if (std::size_t{pixels.width} * pixels.height > 256 * 256) return 0;
  auto encoded = quillory::encode_png(pixels);
  if (!encoded) __builtin_trap();
  auto decoded = quillory::decode_png(encoded.value());
  if (!decoded || decoded.value().rgba != pixels.rgba) __builtin_trap();
  return 0;
}
