/*
 * Checks and decodes what a selection owner sends, working on plain bytes. A transfer begins with
 * IncrAssembly::start, passes every chunk to add until that answers something other than More, and
 * hands over the bytes with take after Done. Text replies go through text_from_reply instead.
 */
#include "clipboard/selection_reply.h"

#include <algorithm>
#include <cstring>

#include "clipboard/png_codec.h"
#include "clipboard/text_encoding.h"

namespace quillory {

bool png_header_acceptable(std::string_view data) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The width sits at offset 16 and the height at 20, four bytes each, so 24 bytes are needed to
  // judge.
  if (data.size() < 24) return false;
  if (std::memcmp(data.data(), kSignature, 8) != 0 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) return false;
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  const std::uint32_t width = be32(16), height = be32(20);
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide;
}

std::optional<IncrAssembly> IncrAssembly::start(std::string_view announced, std::uint64_t cap,
                                                std::optional<std::uint32_t> png_target) {
  std::uint64_t declared = 0;
  if (announced.size() >= 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, announced.data(), 4);
    declared = value;
  }
  if (declared > cap) return std::nullopt;
  IncrAssembly out;
  // The announced size is a lower bound (ICCCM): the owner may send more.
  out.limit_ = cap;
  out.png_target_ = png_target;
  // Reserves at most 64 MiB on the strength of an announcement; the string grows further only as
  // data arrives.
  out.data_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, 64 * 1024 * 1024)));
  return out;
}

IncrAssembly::Step IncrAssembly::add(std::uint32_t type, std::string_view data, std::uint32_t bytes_after) {
  if (data.empty()) {
    // Data that ended before 24 bytes never reached the header check below, so it is checked here.
    if (png_target_ && !png_header_acceptable(data_)) return Step::Refused;
    return Step::Done;
  }
  if (type_ == kNoType) {
    type_ = type;
    if (png_target_ && type != *png_target_) return Step::WrongType;
  }
  // Bytes left over mean the chunk was not read whole, and joining it would leave a gap.
  if (bytes_after > 0 || data_.size() + data.size() > limit_) return Step::Refused;
  data_ += data;
  if (png_target_ && !header_checked_ && data_.size() >= 24) {
    if (!png_header_acceptable(data_)) return Step::Refused;
    header_checked_ = true;
  }
  return Step::More;
}

std::optional<std::string> text_from_reply(TextReplyType type, std::string_view data) {
  switch (type) {
    case TextReplyType::Latin1:
      return latin1_to_utf8(data);
    case TextReplyType::Utf8:
      return repair_utf8(data);
    case TextReplyType::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillory
