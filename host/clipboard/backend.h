#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_kinds.h"
#include "framework/result.h"

namespace quillory {

// Pixels as the clipboard operations take and give them: RGBA, 4 bytes a
// pixel, row by row from the top left.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  // A PNG file of exactly these pixels, where one came with them (the owner's
  // own, see png_of_same_pixels); null when it must be encoded.
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  // The SHA-256 (hex) of rgba where it was already made; empty otherwise.
  std::string rgba_sha256;
};

// The platform clipboard's failures, worded as the poller matches them (by
// substring); the page tells them apart by their kind (clipboard_kinds.h).
namespace clipboard_text {
inline constexpr const char* kContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr const char* kClipboardNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
inline constexpr const char* kUnknownPrefix = "Unknown error while interacting with the clipboard: ";

inline std::string unknown(const std::string& description) { return kUnknownPrefix + description; }
}  // namespace clipboard_text

// What a poll's read answers when a write took the clipboard from it; the
// poll is skipped and reads again next time.
inline constexpr const char* kReadGaveWayText = "clipboard read gave way to a write";

// Tells of clipboard owner changes without reading the clipboard. Safe from
// any thread.
class OwnerWatch {
 public:
  virtual ~OwnerWatch() = default;
  // A count that moves whenever the owner changes or re-owns the clipboard
  // (our own writes included), covering every change made before the call;
  // none when the platform does not answer within a short deadline.
  virtual std::optional<std::uint64_t> changes() = 0;
  // `wake` runs after each change, on whichever thread heard of it; it must
  // not block.
  virtual void on_change(std::function<void()> wake) = 0;
};

// Raised by a write that wants the busy lock while a poll's read holds it:
// the read ends early with kReadGaveWayText. Readable as an fd for waits
// that poll().
class ReadInterrupt {
 public:
  ReadInterrupt();
  ~ReadInterrupt();
  ReadInterrupt(const ReadInterrupt&) = delete;
  ReadInterrupt& operator=(const ReadInterrupt&) = delete;

  void raise();
  void clear();
  bool raised() const { return raised_.load(); }
  // Readable while raised; -1 when no eventfd could be made (raised() still works).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

// The platform clipboard handle. Every failure carries one of the texts of
// clipboard_text. Implementations need not be thread-safe: the component's
// busy lock serialises every call.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual fw::Result<std::string> read_text() = 0;
  virtual fw::Result<ClipboardImage> read_image() = 0;
  virtual fw::Status write_text(const std::string& text) = 0;
  virtual fw::Status write_html(const std::string& html, const std::optional<std::string>& alt_text) = 0;
  virtual fw::Status write_image(const ClipboardImage& image) = 0;
  virtual fw::Status clear() = 0;

  // The image's fingerprint part ("" for an image outside the size test), or
  // read_image's failure. Backends may skip decoding data they have already
  // fingerprinted; the answer must equal fingerprinting read_image's result.
  virtual fw::Result<std::string> read_image_fingerprint();

  // The owner watch, shared with the component; null when the platform
  // cannot tell owner changes.
  virtual std::shared_ptr<OwnerWatch> owner_watch() { return nullptr; }
  // Reads that can wait on the outside world watch `interrupt` and give up
  // with kReadGaveWayText once it is raised.
  virtual void watch_read_interrupt(std::shared_ptr<const ReadInterrupt> interrupt) { (void)interrupt; }
};

}  // namespace quillory
