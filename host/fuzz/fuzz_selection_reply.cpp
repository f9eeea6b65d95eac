// The clipboard engine's reading of what a selection owner sends: a text
// reply of any type, and an INCR transfer (announced size, then chunks).
// Input: byte 0 picks the target kind; then records of
// [type:1][bytes_after:1][length:2 LE][bytes], the first being the INCR head.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clipboard/selection_reply.h"

namespace {

constexpr std::uint32_t kPngAtom = 7;
constexpr std::uint64_t kCap = 1 << 20;  // small, so inputs can reach it

struct Reader {
  std::string_view rest;
  bool next(std::uint32_t& type, std::uint32_t& bytes_after, std::string_view& bytes) {
    if (rest.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    type = p[0] % 9;
    bytes_after = p[1] % 4 == 0 ? 1 : 0;
    std::size_t length = p[2] | (std::size_t{p[3]} << 8);
    rest.remove_prefix(4);
    if (length > rest.size()) length = rest.size();
    bytes = rest.substr(0, length);
    rest.remove_prefix(length);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool png = data[0] & 1;

  for (auto kind : {quillory::TextReplyType::Latin1, quillory::TextReplyType::Utf8, quillory::TextReplyType::Other}) {
    (void)quillory::text_from_reply(kind, input);
  }
  (void)quillory::png_header_acceptable(input);

  Reader reader{input};
  std::uint32_t type = 0, bytes_after = 0;
  std::string_view bytes;
  if (!reader.next(type, bytes_after, bytes)) return 0;
  auto incr = quillory::IncrAssembly::start(bytes, kCap, png ? std::optional<std::uint32_t>(kPngAtom) : std::nullopt);
  if (!incr) return 0;
  std::size_t received = 0;
  while (reader.next(type, bytes_after, bytes)) {
    const auto step = incr->add(type, bytes, bytes_after);
    received += bytes.size();
    if (step == quillory::IncrAssembly::Step::More) continue;
    if (step == quillory::IncrAssembly::Step::Done) {
      const std::string whole = incr->take();
      if (whole.size() > incr->expected_bytes() || whole.size() > received) __builtin_trap();
      if (png && !quillory::png_header_acceptable(whole)) __builtin_trap();
      (void)quillory::text_from_reply(quillory::TextReplyType::Utf8, whole);
    }
    break;
  }
  return 0;
}
