/*
 * Converts text between UTF-8 and Latin-1 and turns arbitrary bytes into well-formed UTF-8. Each
 * function walks its input once and builds a new string. What repair_utf8 returns meets the
 * precondition of utf8_to_latin1.
 */
#include "clipboard/text_encoding.h"

#include <cstdint>

namespace quillory {
namespace {
constexpr const char kReplacement[] = "\xEF\xBF\xBD";
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte's range varies: E0 and F0 raise the floor to reject overlong forms, ED
    // lowers the ceiling to exclude surrogates, and F4 stops at U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
    // alone.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t valid = 1;  // bytes of the sequence seen so far that fit
    while (valid < length && i + valid < n) {
      const auto b = static_cast<std::uint8_t>(bytes[i + valid]);
      const std::uint8_t lo = valid == 1 ? low : 0x80;
      const std::uint8_t hi = valid == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // At least 1, so the loop advances. The byte that failed is read again as a lead: E2 82 41
    // gives one U+FFFD, then "A".
    i += valid;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes suffice up to U+00FF: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (length == 1) {
      out.push_back(static_cast<char>(b));
    } else if (length == 2 && i + 1 < utf8.size()) {
      // C3 A9 gives E9; C4 80 gives 0x100, which does not fit and becomes '?'.
      const std::uint32_t cp = ((b & 0x1Fu) << 6) | (static_cast<std::uint8_t>(utf8[i + 1]) & 0x3Fu);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    // Skips the whole sequence, so a three- or four-byte character yields a single '?'.
    i += length;
  }
  return out;
}

}  // namespace quillory
