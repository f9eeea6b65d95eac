/*
 * Checks UTF-8, decodes and escapes JSON string text, and measures raw runs without decoding them.
 * Both the whole-text check and the run scan step over ASCII in bulk with ascii_words and hand the
 * other bytes to one character validator, so they agree on what is malformed. Decoding alternates
 * between validated raw runs and single escapes, joining surrogate pairs before writing UTF-8. The
 * functions share no state; a refusal comes back as false or nullopt.
 */
#include "framework/components/store_json.h"

#include "framework/components/store_text.h"

namespace fw {
namespace {

// The length of the well-formed UTF-8 character (no overlong form,
// surrogate or code point past U+10FFFF, as the JSON parser demands) of more
// than one byte at `p`; 0 where there is none.
std::size_t utf8_character(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // n counts the continuation bytes, not the whole length. 0xC0 and 0xC1 are left out because they
  // could only start overlong forms, so a two-byte character needs no range check later.
  if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
  else return 0;
  // The lead byte and n more must fit before any is read: a lead 0xE2 with one byte left gives 2
  // <= 2 and is refused.
  if (end - p <= static_cast<std::ptrdiff_t>(n)) return 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not settle the range: E0 80 80 decodes to 0 (overlong) and ED A0 80
  // to 0xD800 (a surrogate), and both are refused here.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n + 1;
}

}  // namespace

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    p += ascii_words(p, end);
    if (p == end) break;
    // ascii_words may stop before an ASCII byte, so one is stepped over here instead of being
    // taken for a malformed lead byte.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const auto length = utf8_character(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

namespace {

// Does no checking of its own: the caller has already refused lone surrogates, and a joined pair
// cannot pass U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the first four characters without consuming them; the caller removes them from its view.
std::optional<std::uint32_t> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char h = text[static_cast<std::size_t>(i)];
    v <<= 4;
    if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> decode_json_string(std::string_view token) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view rest = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    std::size_t run = 0;
    while (run < rest.size()) {
      const auto c = static_cast<unsigned char>(rest[run]);
      if (c == '\\' || c == '"' || c < 0x20) break;
      ++run;
    }
    // A run ends at an ASCII byte or at the end of the text, so the cut cannot split a well-formed
    // character.
    if (!is_utf8(rest.substr(0, run))) return std::nullopt;
    out.append(rest.data(), run);
    rest.remove_prefix(run);
    if (rest.empty()) break;
    if (rest[0] != '\\' || rest.size() < 2) return std::nullopt;  // a bare quote or control character
    const char e = rest[1];
    rest.remove_prefix(2);
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = hex4(rest);
        if (!cp) return std::nullopt;
        rest.remove_prefix(4);
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;  // a second half alone
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') return std::nullopt;
          auto low = hex4(rest.substr(2));
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          rest.remove_prefix(6);
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Appends to `out` and keeps what it held. `text` must not view `out`, whose buffer may move as it
// grows.
void escape_json_chars(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged and unchecked, so malformed UTF-8 in `text` stays
    // malformed in `out`.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + from, text.size() - from);
}

// `units` and `ascii` are reset first and hold the full answer only when the result is true.
// Quotes and backslashes are not refused; each counts as one unit.
bool scan_raw_run(std::string_view run, std::uint64_t& units, bool& ascii) {
  units = 0;
  ascii = true;
  const auto* p = reinterpret_cast<const unsigned char*>(run.data());
  const auto* end = p + run.size();
  while (p < end) {
    // Bytes from 0x20 to 0x7f: one unit each.
    const std::size_t plain = ascii_words(p, end, true);
    p += plain;
    units += plain;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p;
      ++units;
      continue;
    }
    ascii = false;
    const auto length = utf8_character(p, end);
    if (length == 0) return false;
    // Four UTF-8 bytes mean a code point past U+FFFF, which UTF-16 holds as a surrogate pair.
    units += length == 4 ? 2 : 1;
    p += length;
  }
  return true;
}

}  // namespace fw
