#include "clipboard/backend.h"

#include "clipboard/fingerprint.h"

namespace quillory {

fw::Result<std::string> ClipboardBackend::read_image_fingerprint() {
  auto image = read_image();
  if (!image) return fw::Result<std::string>::fail(image.error());
  const auto& value = image.value();
  return image_fingerprint_part(value.width, value.height, value.rgba.data(), value.rgba.size());
}

}  // namespace quillory
