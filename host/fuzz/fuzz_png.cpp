// PNG intake: clipboard image bytes from any X client, with the size caps.
#include <cstddef>
#include <cstdint>

#include "clipboard/png_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = quillory::decode_png(data, size);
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
