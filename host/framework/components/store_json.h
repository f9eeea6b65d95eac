#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

// Steps over JSON without building it: enough structure to find the top-level
// members; the values asked for are parsed strictly.
class JsonSkimmer {
 public:
  explicit JsonSkimmer(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  // A string token, quotes included.
  std::optional<std::string_view> string_token() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = at_;
    std::size_t from = at_ + 1;
    for (;;) {
      const std::size_t quote = text_.find('"', from);
      if (quote == std::string_view::npos) return std::nullopt;
      std::size_t slashes = 0;
      while (quote - slashes > start && text_[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        at_ = quote + 1;
        return text_.substr(start, at_ - start);
      }
      from = quote + 1;
    }
  }
  // The next value's text, stepped over.
  std::optional<std::string_view> value_token() {
    skip_space();
    const std::size_t start = at_;
    if (!skip_value()) return std::nullopt;
    return text_.substr(start, at_ - start);
  }
  bool skip_value(int depth = 0) {
    if (depth > 512) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string_token().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      if (take(close)) return true;
      do {
        if (c == '{' && (!string_token() || !take(':'))) return false;
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view(",}] \t\n\r").find(text_[at_]) == std::string_view::npos) ++at_;
    return at_ > start;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Whether `text` is well-formed UTF-8 (no overlong form, surrogate or code
// point past U+10FFFF, as the JSON parser demands).
bool is_utf8(std::string_view text);

// Whether a run of a JSON string holds nothing the parser refuses raw (a
// control character, malformed UTF-8), with its UTF-16 units, in one pass.
bool scan_raw_run(std::string_view run, std::uint64_t& units, bool& ascii);

// The text of a JSON string token (quotes included), decoded in one pass;
// none where the JSON parser would refuse it. Its counterpart escapes text
// as the JSON serializer does (without the quotes).
std::optional<std::string> decode_json_string(std::string_view token);
void escape_json_chars(std::string_view text, std::string& out);

}  // namespace fw
