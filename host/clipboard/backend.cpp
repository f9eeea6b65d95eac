/*
 * Keeps a flag and an eventfd together so a read can check or poll for an interrupt, and builds
 * the default image fingerprint from a full read.
 */
#include "clipboard/backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "clipboard/fingerprint.h"

namespace quillory {

ReadInterrupt::ReadInterrupt() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadInterrupt::~ReadInterrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadInterrupt::raise() {
  // Set first, so a waiter woken through the fd already finds raised() true.
  raised_.store(true);
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void ReadInterrupt::clear() {
  raised_.store(false);
  std::uint64_t drained = 0;
  // One read takes the whole count, however many raises added to it.
  if (fd_ >= 0) (void)!::read(fd_, &drained, sizeof drained);
}

fw::Result<std::string> ClipboardBackend::read_image_fingerprint() {
  auto image = read_image();
  if (!image) return fw::Result<std::string>::fail(image.error());
  const auto& value = image.value();
  return image_fingerprint_part(value.width, value.height, value.rgba.data(), value.rgba.size());
}

}  // namespace quillory
