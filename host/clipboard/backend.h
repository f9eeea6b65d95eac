#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The platform clipboard's failures, worded as the rest of the system
// matches them (page and poller classify by substring).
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

  // A count that moves whenever the clipboard's owner changes or re-owns it
  // (our own writes included); none when the platform cannot tell.
  virtual std::optional<std::uint64_t> owner_changes() { return std::nullopt; }
};

}  // namespace quillory
