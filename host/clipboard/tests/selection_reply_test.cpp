/*
 * Feeds clipboard replies to the code that assembles and decodes them, without an X server. Each
 * assembly is started from an announced size, a cap and perhaps a required type, then given chunks
 * until it ends or refuses. Text decoding is checked on raw bytes for each reply type.
 */
#include "clipboard/selection_reply.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using quillory::IncrAssembly;
using Step = IncrAssembly::Step;

// Arbitrary numbers: only whether a chunk's type equals the wanted one matters.
constexpr std::uint32_t kPng = 7, kText = 3;

// The size as four bytes in the machine's own byte order.
std::string announced(std::uint32_t size) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &size, 4);
  return out;
}

// The length 16 is given because the literal contains zero bytes. Width and height follow with the
// highest byte first, so 2 becomes 00 00 00 02.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return out + std::string(9, '\0');
}

struct Chunk {
  std::uint32_t type;
  std::string data;
  std::uint32_t bytes_after = 0;
};

// Chunks after the deciding one are not fed.
Step run(std::optional<IncrAssembly>& incr, const std::vector<Chunk>& chunks) {
  Step step = Step::More;
  for (const auto& c : chunks) {
    step = incr->add(c.type, c.data, c.bytes_after);
    if (step != Step::More) break;
  }
  return step;
}

TEST(IncrAssembly, ChecksEveryChunkAgainstTheCapAndTheTarget) {
  const std::string header = png_header(2, 2);
  // Two halves are exactly the cap of 1 << 20 and still pass; the one byte after them is refused.
  const std::string half(1 << 19, 'x');  // of the cap below
  struct Case {
    const char* name;
    std::uint32_t size;
    bool png;
    std::vector<Chunk> chunks;
    Step expected;
  } cases[] = {
      {"text in pieces", 6, false, {{kText, "abc"}, {kText, "def"}, {kText, ""}}, Step::Done},
      {"no announced size: up to the cap", 0, false, {{kText, "abc"}, {kText, ""}}, Step::Done},
      // ICCCM: the announced size is a lower bound on the whole.
      {"more than announced", 4, false, {{kText, "abc"}, {kText, "de"}, {kText, ""}}, Step::Done},
      {"more than announced, past the cap", 4, false, {{kText, half}, {kText, half}, {kText, "x"}}, Step::Refused},
      {"a chunk that did not fit the request", 0, false, {{kText, "abc", 10}}, Step::Refused},
      {"png", 40, true, {{kPng, header}, {kPng, "rest"}, {kPng, ""}}, Step::Done},
      {"png of another type", 40, true, {{kText, header}}, Step::WrongType},
      {"png too large, refused at its header", 40, true, {{kPng, png_header(60000, 60000)}}, Step::Refused},
      {"png ending before its header", 40, true, {{kPng, "\x89PNG"}, {kPng, ""}}, Step::Refused},
  };
  for (const auto& c : cases) {
    auto incr =
        IncrAssembly::start(announced(c.size), 1 << 20, c.png ? std::optional<std::uint32_t>(kPng) : std::nullopt);
    ASSERT_TRUE(incr) << c.name;
    EXPECT_EQ(run(incr, c.chunks), c.expected) << c.name;
  }
  EXPECT_FALSE(IncrAssembly::start(announced(2u << 20), 1 << 20, std::nullopt)) << "announced over the cap";
}

// Latin-1 e9 becomes the two bytes c3 a9, and the invalid ff turns into the replacement character
// ef bf bd instead of failing the whole text.
TEST(TextReply, DecodesByTypeAndRefusesWhatIsNotText) {
  EXPECT_EQ(quillory::text_from_reply(quillory::TextReplyType::Latin1, "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(quillory::text_from_reply(quillory::TextReplyType::Utf8, "a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(quillory::text_from_reply(quillory::TextReplyType::Other, "\x89PNG"), std::nullopt);
}

}  // namespace
