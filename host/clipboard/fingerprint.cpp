/*
 * Reduces clipboard content to short strings that can be compared in place of the content, and
 * sorts read failures by their wording. Text and image each become a part made of a kind, sizes
 * and a SHA-256 digest; the parts are then joined, and the poll decision turns the result into
 * skip, no content or a fingerprint. An empty part means there is nothing to report, whereas a
 * failing digest library throws.
 */
#include "clipboard/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "common/hex.h"

namespace quillory {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex(digest, length);
}

// Held by unique_ptr, so the OpenSSL context is freed even when the Sha256 constructor throws: the
// member is already built by then.
struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->md, data, size) != 1) throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 digest failed");
  // Qualified because the member function hides the free function of the same name.
  return quillory::hex(digest, length);
}

std::string text_fingerprint_part(std::string_view text) {
  if (text.empty()) return {};
  return "text:" + std::to_string(text.size()) + ":" + sha256_hex(text);
}

bool is_fingerprintable_image(std::uint32_t width, std::uint32_t height, std::uint64_t rgba_size) {
  constexpr std::uint32_t kMaxSide = 8000;
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return false;
  // Both sides are at most 8000, so the product cannot overflow 64 bits.
  return rgba_size == std::uint64_t{width} * height * 4;
}

std::string image_fingerprint_part(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                   std::size_t rgba_size) {
  // Tested before hashing, so a buffer whose length does not match its sides is never digested: a
  // 2x3 image must come with exactly 24 bytes.
  if (!is_fingerprintable_image(width, height, rgba_size)) return {};
  return image_fingerprint_part_of_digest(width, height, rgba_size, sha256_hex(rgba, rgba_size));
}

std::string image_fingerprint_part_of_digest(std::uint32_t width, std::uint32_t height, std::size_t rgba_size,
                                             std::string_view digest_hex) {
  if (!is_fingerprintable_image(width, height, rgba_size)) return {};
  return "image:" + std::to_string(width) + "x" + std::to_string(height) + ":" + std::to_string(rgba_size) + ":" +
         std::string(digest_hex);
}

std::string combine_source_fingerprints(const std::optional<std::string>& text_part,
                                        const std::optional<std::string>& image_part) {
  std::string joined;
  for (const auto* part : {&text_part, &image_part}) {
    // An absent part and an empty one count the same, so no stray "_" appears: "text:..." with an
    // empty image part stays "text:...".
    if (!*part || (*part)->empty()) continue;
    if (!joined.empty()) joined += "_";
    joined += **part;
  }
  return joined;
}

bool is_expected_clipboard_content_miss(std::string_view error) {
  const auto lower = lower_ascii(error);
  return contains(lower, "requested format") || contains(lower, "clipboard is empty") ||
         contains(lower, "contents were not available");
}

bool is_expected_clipboard_image_miss(std::string_view error) {
  if (is_expected_clipboard_content_miss(error)) return true;
  const auto lower = lower_ascii(error);
  // The last two phrases are looked for separately, since a format's name may stand between them.
  return contains(lower, "could not be converted") || contains(lower, "unsupported image") ||
         (contains(lower, "image format") && contains(lower, "not supported"));
}

// Goes by wording alone, ignoring ASCII case: an error is taken as a refusal only while its text
// contains "too large".
bool is_refused_clipboard_content(std::string_view error) { return contains(lower_ascii(error), "too large"); }

ClipboardPollDecision clipboard_poll_decision(const std::optional<std::string>& text_part,
                                              const std::optional<std::string>& image_part, bool failed) {
  // A failure outweighs any part that was read; otherwise a text whose image read failed would
  // pass for a change of content.
  if (failed) return {ClipboardPollDecision::Kind::Skip, {}};
  auto joined = combine_source_fingerprints(text_part, image_part);
  if (joined.empty()) return {ClipboardPollDecision::Kind::NoContent, {}};
  return {ClipboardPollDecision::Kind::Fingerprint, std::move(joined)};
}

}  // namespace quillory
