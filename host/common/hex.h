/*
 * Turns raw bytes into hexadecimal text; the string overload passes pointer and length, so
 * embedded zero bytes are converted too.
 */
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quillory {

// Lower-case hexadecimal, two digits per byte.
inline std::string hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High digit first: byte 0x2f gives 2, then f.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

inline std::string hex(std::string_view bytes) { return hex(bytes.data(), bytes.size()); }

}  // namespace quillory
