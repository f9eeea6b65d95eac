/*
 * Checks how typed arguments are read out of an invocation's JSON. Each case builds an invocation
 * from literal JSON text, asks one reader for one key and looks at the returned value or error
 * text. The tests pin three outcomes that callers see: a value, a missing-key error that names the
 * command and key, and an invalid-args error that adds the reason. The optional readers turn an
 * absent or null key into an empty optional instead of an error.
 */
#include "framework/args.h"

#include <gtest/gtest.h>

namespace {

// The command name is fixed because the expected error texts below spell it out. No reply callback
// is passed: the readers hand their errors back to the caller.
fw::Invocation call(const char* args_json) {
  return fw::Invocation("set_polling_interval", fw::Json::parse(args_json), "main", "app://localhost", nullptr);
}

TEST(Args, MissingKeyText) {
  auto c = call(R"({})");
  EXPECT_EQ(fw::args::text(c, "fingerprint").error(), "command set_polling_interval missing required key fingerprint");
  EXPECT_EQ(fw::args::u64(c, "intervalMs").error(), "command set_polling_interval missing required key intervalMs");
  EXPECT_EQ(fw::args::boolean(c, "enabled").error(), "command set_polling_interval missing required key enabled");
  EXPECT_EQ(fw::args::bytes(c, "pngBytes").error(), "command set_polling_interval missing required key pngBytes");
}

TEST(Args, U64Table) {
  struct Case {
    const char* json;
    bool ok;
    std::uint64_t value;
  };
  // The accepted range is exactly 0 to 2^64-1: 18446744073709551615 passes, and one more is
  // refused rather than wrapped or rounded. 1.0 is refused although it is whole, since JSON parses
  // it as a floating-point number, and "5" is not converted. The value column is not read for
  // refused rows.
  const Case cases[] = {
      {R"({"k":0})", true, 0},
      {R"({"k":2000})", true, 2000},
      {R"({"k":18446744073709551615})", true, UINT64_MAX},
      {R"({"k":18446744073709551616})", false, 0},
      {R"({"k":-5})", false, 0},
      {R"({"k":1.5})", false, 0},
      {R"({"k":1.0})", false, 0},
      {R"({"k":"x"})", false, 0},
      {R"({"k":"5"})", false, 0},
      {R"({"k":true})", false, 0},
      {R"({"k":null})", false, 0},
      {R"({"k":[1]})", false, 0},
  };
  for (const auto& c : cases) {
    auto inv = call(c.json);
    auto r = fw::args::u64(inv, "k");
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value) << c.json;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
      // reason after the colon is left open.
      EXPECT_EQ(r.error().rfind("invalid args `k` for command `set_polling_interval`: ", 0), 0u) << r.error();
    }
  }
}

TEST(Args, OptionalU64) {
  auto absent = call(R"({})");
  auto null = call(R"({"generation":null})");
  auto seven = call(R"({"generation":7})");
  auto negative = call(R"({"generation":-1})");
  EXPECT_FALSE(fw::args::optional_u64(absent, "generation").value().has_value());
  EXPECT_FALSE(fw::args::optional_u64(null, "generation").value().has_value());
  EXPECT_EQ(fw::args::optional_u64(seven, "generation").value(), 7u);
  // Optional covers absence and null only; a present value of the wrong kind is still an error.
  EXPECT_FALSE(fw::args::optional_u64(negative, "generation").ok());
}

TEST(Args, OptionalText) {
  auto c = call(R"({"null":null,"s":"hi","n":5})");
  EXPECT_FALSE(fw::args::optional_text(c, "title").value().has_value());
  EXPECT_FALSE(fw::args::optional_text(c, "null").value().has_value());
  EXPECT_EQ(fw::args::optional_text(c, "s").value(), "hi");
  EXPECT_EQ(fw::args::optional_text(c, "n").error(),
            "invalid args `n` for command `set_polling_interval`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(fw::args::optional_text(call("[]"), "s").value().has_value()) << "arguments that are no object";
}

TEST(Args, BoolAndText) {
  auto c = call(R"({"b":true,"s":"hi","n":1})");
  EXPECT_TRUE(fw::args::boolean(c, "b").value());
  EXPECT_EQ(fw::args::text(c, "s").value(), "hi");
  EXPECT_EQ(fw::args::boolean(c, "s").error().rfind("invalid args `s` for command `set_polling_interval`: ", 0), 0u);
  EXPECT_EQ(fw::args::text(c, "n").error().rfind("invalid args `n` for command `set_polling_interval`: ", 0), 0u);
}

TEST(Args, BytesTable) {
  EXPECT_EQ(fw::args::bytes(call(R"({"k":[0,137,255]})"), "k").value(), (std::vector<std::uint8_t>{0, 137, 255}));
  EXPECT_TRUE(fw::args::bytes(call(R"({"k":[]})"), "k").value().empty());
  // One bad element refuses the whole array. 256 and -1 lie just outside a byte's range of 0 to
  // 255.
  for (const char* bad :
       {R"({"k":[256]})", R"({"k":[-1]})", R"({"k":[1.5]})", R"({"k":["1"]})", R"({"k":"abc"})", R"({"k":{"0":1}})"}) {
    auto r = fw::args::bytes(call(bad), "k");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("invalid args `k` for command `set_polling_interval`: ", 0), 0u) << r.error();
  }
}

}  // namespace
