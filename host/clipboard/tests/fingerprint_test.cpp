/*
 * Pins the exact strings by which clipboard content is recognised, and the rules around them: how
 * a text and an image part join, when a poll is skipped or finds nothing, which error texts count
 * as an ordinary miss, and how broken text bytes are repaired. The shared cases come from a JSON
 * fixture whose path is set at build time; the others are tables in the tests. An image's pixels
 * are stored there as base64 and decoded before they are fingerprinted.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "clipboard/fingerprint.h"
#include "clipboard/text_encoding.h"

namespace quillory {
namespace {

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes.
// So "QQ==" gives n = 3 with two padding signs, and the result is cut to the one real byte.
std::vector<std::uint8_t> base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

nlohmann::json fixture() {
  std::ifstream in(QUILLORY_FINGERPRINT_FIXTURE);
  // EXPECT does not stop the test; if the file cannot be read, the parse below throws and ends it.
  EXPECT_TRUE(in.good()) << QUILLORY_FINGERPRINT_FIXTURE;
  return nlohmann::json::parse(in);
}

std::string image_part(const nlohmann::json& image) {
  const auto rgba = base64(image.at("rgbaBase64").get<std::string>());
  return image_fingerprint_part(image.at("width").get<std::uint32_t>(), image.at("height").get<std::uint32_t>(),
                                rgba.data(), rgba.size());
}

TEST(Fingerprint, SharedFixtureTextCases) {
  const auto cases = fixture().at("text");
  // An empty list would let the loop pass without having checked anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(text_fingerprint_part(c.at("text").get<std::string>()), c.at("fingerprint").get<std::string>())
        << c.at("name");
  }
}

TEST(Fingerprint, SharedFixtureImageCases) {
  const auto cases = fixture().at("image");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) EXPECT_EQ(image_part(c), c.at("fingerprint").get<std::string>()) << c.at("name");
}

TEST(Fingerprint, SharedFixtureCombinedCases) {
  const auto cases = fixture().at("combined");  // a range over the temporary itself would dangle
  for (const auto& c : cases) {
    const auto decision = clipboard_poll_decision(text_fingerprint_part(c.at("text").get<std::string>()),
                                                  image_part(c.at("image")), false);
    const auto expected = c.at("fingerprint").get<std::string>();
    EXPECT_EQ(decision.fingerprint, expected) << c.at("name");
    // The fixture marks a case without usable content by an empty fingerprint, so the expected
    // kind follows from it.
    EXPECT_EQ(decision.kind,
              expected.empty() ? ClipboardPollDecision::Kind::NoContent : ClipboardPollDecision::Kind::Fingerprint)
        << c.at("name");
  }
}

TEST(Fingerprint, KnownDigestAndShape) {
  // The digest is the well-known SHA-256 of "abc" in lower-case hex; the number before it is the
  // text's length.
  EXPECT_EQ(text_fingerprint_part("abc"), "text:3:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One accented letter gives 2: the length counts UTF-8 bytes, not characters.
  EXPECT_EQ(text_fingerprint_part("\xC3\xA9").rfind("text:2:", 0), 0u);
  std::vector<std::uint8_t> pixels(2 * 3 * 4, 7);
  const auto part = image_fingerprint_part(2, 3, pixels.data(), pixels.size());
  EXPECT_EQ(part.rfind("image:2x3:24:", 0), 0u);
  // 2*3 pixels of 4 bytes make the 24 in the prefix, and the 64 characters after it are a 32-byte
  // digest in hex.
  EXPECT_EQ(part.size(), std::string("image:2x3:24:").size() + 64);
  // An underscore joins two parts; a part that stands alone is returned without one.
  EXPECT_EQ(combine_source_fingerprints("text:1:x", part), "text:1:x_" + part);
  EXPECT_EQ(combine_source_fingerprints(std::nullopt, part), part);
  EXPECT_EQ(combine_source_fingerprints(std::string(), std::nullopt), "");
}

TEST(Fingerprint, ImageSizeAndLengthPredicate) {
  // Each side may be 1 to 8000, and the byte count must be exactly w*h*4: 2x2 needs 16, so 15 and
  // 17 both fail. 8001 fails even with a matching count, and so does a zero side with zero bytes.
  struct Case {
    std::uint32_t w, h;
    std::uint64_t bytes;
    bool ok;
  } cases[] = {
      {8000, 8000, 8000ull * 8000 * 4, true},
      {1, 1, 4, true},
      {8001, 1, 8001ull * 4, false},
      {1, 8001, 8001ull * 4, false},
      {0, 10, 0, false},
      {10, 0, 0, false},
      {2, 2, 15, false},
      {2, 2, 17, false},
      // w*h*4 wrapping in 32 bits must not pass.
      {0x40000000u, 1, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fingerprintable_image(c.w, c.h, c.bytes), c.ok) << c.w << "x" << c.h << " " << c.bytes;
  }
}

TEST(Fingerprint, ExpectedMissClassifier) {
  // Case is ignored. Each content miss in the table is an image miss too, but not the reverse.
  // "image" and "not supported" count only together: "image format unknown" and "not supported
  // here" are both real failures, as are busy and timed-out reads, which must not pass for an
  // empty clipboard.
  struct Case {
    const char* text;
    bool content_miss, image_miss;
  } cases[] = {
      {"The clipboard contents were not available in the requested format or the clipboard is empty.", true, true},
      {"THE CLIPBOARD IS EMPTY", true, true},
      {"Requested Format missing", true, true},
      {"The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
       "appropriate format.",
       false, true},
      {"Unsupported Image type", false, true},
      {"image format X is Not Supported", false, true},
      {"image format unknown", false, false},
      {"not supported here", false, false},
      {"clipboard is busy with another operation", false, false},
      {"clipboard read timed out", false, false},
      {"Unknown error while interacting with the clipboard: timed out waiting for the clipboard owner", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_expected_clipboard_content_miss(c.text), c.content_miss) << c.text;
    EXPECT_EQ(is_expected_clipboard_image_miss(c.text), c.image_miss) << c.text;
  }
}

TEST(Fingerprint, PollDecision) {
  using K = ClipboardPollDecision::Kind;
  // The last argument wins over both parts, even when they hold content.
  EXPECT_EQ(clipboard_poll_decision("text:1:a", "image:1", true).kind, K::Skip);
  EXPECT_EQ(clipboard_poll_decision(std::nullopt, std::nullopt, false).kind, K::NoContent);
  // Empty parts count the same as missing ones.
  EXPECT_EQ(clipboard_poll_decision(std::string(), std::string(), false).kind, K::NoContent);
  EXPECT_EQ(clipboard_poll_decision("text:1:a", "image:b", false),
            (ClipboardPollDecision{K::Fingerprint, "text:1:a_image:b"}));
}

TEST(TextEncoding, InvalidUtf8IsRepairedLikeTextDecoder) {
  // Some literals are split because a hex escape takes every hex digit after it: "\xFF" followed
  // directly by b would be read as one longer escape. EF BF BD is the replacement character in
  // UTF-8.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},      // truncated at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one maximal subpart, one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three replacements
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8D"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // PrintToString escapes the raw bytes, so a failure message stays readable.
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextEncoding, Latin1BothWays) {
  EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
  // The way back loses what Latin-1 lacks: the euro sign's three bytes become a single question
  // mark, while C3 A9 returns to E9.
  EXPECT_EQ(utf8_to_latin1("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
}

}  // namespace
}  // namespace quillory
