// Outside JSON (stored files, page messages) has a bounded nesting depth:
// deeper values used to overflow the stack when copied or saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/components/store.h"
#include "framework/invocation.h"
#include "framework/json.h"
#include "framework/threads.h"

namespace {

namespace fs = std::filesystem;

// Depth 2 gives [[]], so the depth equals the number of open brackets.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"k":{"k":1}}; the innermost number adds no level.
std::string nested_objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"k\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

// The bound is inclusive and counts arrays and objects alike. An object around kMaxJsonDepth
// arrays is one level too many. The 150,000-character row is also cut off before its closing
// brackets end, yet it reports the depth, since the limit is passed long before the text runs out.
TEST(ParseJson, NestingUpToTheBoundIsKeptBeyondItRefused) {
  const std::string too_deep = "JSON nested too deeply (more than 256 levels)";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {nested_arrays(fw::kMaxJsonDepth), ""},
      {nested_objects(fw::kMaxJsonDepth), ""},
      {nested_arrays(fw::kMaxJsonDepth + 1), too_deep},
      {nested_objects(fw::kMaxJsonDepth + 1), too_deep},
      {"{\"a\":" + nested_arrays(fw::kMaxJsonDepth) + "}", too_deep},
      {nested_arrays(200000), too_deep},
      {"[\"" + std::string(100000, '[') + "\"]", ""},  // brackets inside a string are text
      {nested_arrays(100000).substr(0, 150000), too_deep},
      {"{\"a\": ", "invalid JSON"},
      {"{} trailing", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = fw::parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text.substr(0, 40) << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(parsed.error(), c.error) << c.text.substr(0, 40);
    }
  }
}

TEST(ParseJson, HostCallWithDeepArgumentsIsMalformed) {
  // The depth error is appended to the general message so the caller learns the reason; the
  // malformed calls below get the general message alone.
  auto call = fw::decode_host_call("{\"cmd\":\"echo\",\"args\":{\"v\":" + nested_arrays(100000) + "}}");
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error(), "malformed host call: JSON nested too deeply (more than 256 levels)");

  for (const char* bad : {"", "[]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"x\""}) {
    auto refused = fw::decode_host_call(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "malformed host call") << bad;
  }
  auto plain = fw::decode_host_call(R"({"cmd":"plugin:store|get","args":null})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.value().command, "plugin:store|get");
  // Null arguments become an empty object, so handlers can look up keys without a null check.
  EXPECT_EQ(plain.value().args, fw::Json::object());
}

class DeepStoreFile : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("fw-json-depth-" + std::to_string(::getpid()));
  fs::path file = dir / "app-store.json";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

  // Saves run on worker threads with the framework's stack size.
  fw::Status save_on_worker(fw::KeyValueStore& store) {
    fw::Status result;
    auto thread = fw::spawn_named_thread("save", fw::kDefaultThreadStack, [&] { result = store.save(); });
    EXPECT_TRUE(thread.ok());
    // Joining before the return is what makes reading result sound: the worker writes it through a
    // reference to this frame.
    if (thread.ok()) thread.value().join();
    return result;
  }
};

TEST_F(DeepStoreFile, AFileNestedTooDeeplyFailsToLoadWithAClearError) {
  // An extra key nested 200,000 deep: loading it used to succeed and every
  // later save crashed the host.
  write("{\"notes\":\"[]\",\"extra\":" + nested_arrays(200000) + "}");
  fw::KeyValueStore store(file, fw::Json::object());
  auto reloaded = store.reload();
  ASSERT_FALSE(reloaded) << "a 200,000-deep file was accepted";
  EXPECT_EQ(reloaded.error(),
            "Failed to parse store " + file.string() + ": JSON nested too deeply (more than 256 levels)");
  // The file does contain notes, so its absence shows that a refused load put nothing from the
  // file into the store.
  EXPECT_FALSE(store.has("notes"));  // memory unchanged
}

TEST_F(DeepStoreFile, TheDeepestAcceptedFileSavesOnAWorkerStack) {
  // The enclosing object is a level of its own, so kMaxJsonDepth - 1 arrays inside it reach the
  // bound exactly.
  write("{\"extra\":" + nested_arrays(fw::kMaxJsonDepth - 1) + "}");
  fw::KeyValueStore store(file, fw::Json::object());
  ASSERT_TRUE(store.reload());
  EXPECT_TRUE(save_on_worker(store));
  // Loading again proves that saving did not push the file past the bound it was accepted under.
  ASSERT_TRUE(store.reload());
  EXPECT_TRUE(store.has("extra"));
}

}  // namespace
