#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(const void* data, std::size_t size);
inline std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes.data(), bytes.size()); }

// SHA-256 of data given in pieces: the same digest as sha256_hex of them
// joined. Throws std::runtime_error where the library fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // The digest of everything given; once.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// "text:<utf-8 byte length>:<sha256>", or "" for the empty text.
std::string text_fingerprint_part(std::string_view text);

// True when 1 <= width, height <= 8000 and the RGBA data is exactly
// width * height * 4 bytes.
bool is_fingerprintable_image(std::uint32_t width, std::uint32_t height, std::uint64_t rgba_size);

// "image:<w>x<h>:<byte length>:<sha256>", or "" when the image fails the size
// and length test.
std::string image_fingerprint_part(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                   std::size_t rgba_size);
// The same from the SHA-256 (hex) of the RGBA data, where the caller has it.
std::string image_fingerprint_part_of_digest(std::uint32_t width, std::uint32_t height, std::size_t rgba_size,
                                             std::string_view digest_hex);

// The present, non-empty parts joined with "_", text first.
std::string combine_source_fingerprints(const std::optional<std::string>& text_part,
                                        const std::optional<std::string>& image_part);

// Read failures that mean "nothing of that kind on the clipboard".
bool is_expected_clipboard_content_miss(std::string_view error);
bool is_expected_clipboard_image_miss(std::string_view error);
// A failure that is the owner's content refused whole (a text over the cap):
// reading it again gives the same answer while the owner is unchanged.
bool is_refused_clipboard_content(std::string_view error);

struct ClipboardPollDecision {
  enum class Kind { Skip, NoContent, Fingerprint };
  Kind kind = Kind::Skip;
  std::string fingerprint;  // Fingerprint only

  bool operator==(const ClipboardPollDecision&) const = default;
};

ClipboardPollDecision clipboard_poll_decision(const std::optional<std::string>& text_part,
                                              const std::optional<std::string>& image_part, bool failed);

}  // namespace quillory
