#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// What an X selection owner sends back, decoded without the X connection so
// that hostile replies can be tested (and fuzzed) on their own. Types are
// atom values; kNoType is X's None.
inline constexpr std::uint32_t kNoType = 0;

// Refuses PNG data whose header announces an image we would not decode,
// before the rest of it is transferred.
bool png_header_acceptable(std::string_view data);

// An INCR transfer: the owner announces a size (a lower bound, which may be
// 0), then sends chunks until an empty one. Each chunk is checked as it
// arrives against the cap.
class IncrAssembly {
 public:
  enum class Step { More, Done, Refused, WrongType };

  // `announced` is the INCR property's value (a 32-bit size, possibly absent);
  // nullopt when it announces more than `cap`. With `png_target` set, chunks
  // of another type end the transfer and the PNG header is checked early.
  static std::optional<IncrAssembly> start(std::string_view announced, std::uint64_t cap,
                                           std::optional<std::uint32_t> png_target);

  Step add(std::uint32_t type, std::string_view data, std::uint32_t bytes_after);
  std::uint64_t expected_bytes() const { return limit_; }
  std::uint32_t type() const { return type_; }
  std::string take() { return std::move(data_); }

 private:
  std::uint64_t limit_ = 0;
  std::optional<std::uint32_t> png_target_;
  std::uint32_t type_ = kNoType;
  std::string data_;
  bool header_checked_ = false;
};

// Text of a reply to a text target: Latin-1 (STRING) converted, UTF-8 kinds
// repaired, anything else (an image holder answering every target) nullopt.
enum class TextReplyType { Latin1, Utf8, Other };
std::optional<std::string> text_from_reply(TextReplyType type, std::string_view data);

}  // namespace quillory
