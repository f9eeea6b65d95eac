#include "framework/components/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "framework/testing/fake_app.h"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

// One process per test (ctest), so the process-wide sinks start fresh here.
TEST(LogFile, PrivateBoundedAndFreeOfForgedLines) {
  const fs::path root = fw::testing::make_temp_dir();
  const fs::path dir = root / "logs";
  fw::log::LogConfig config;
  config.directory = dir;
  config.to_stdout = false;
  fw::log::LogComponent component(config);
  auto log = fw::log::logger("fw-test");

  log->info("language={}", "en\x1b[2J\n[2026-01-01 00:00:00.000] [error] [fw] forged");
  log->info("{}", std::string(32u << 20, 'x'));                           // one huge page record
  log->info("quillory://auth/callback{}", std::string(128u << 10, 'p'));  // a huge link
  log->info("after");
  log->flush();

  const fs::path file = dir / "app.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LE(fs::file_size(file), config.max_file_bytes);
  if (fs::exists(dir / "app.1.log")) {
    EXPECT_LE(fs::file_size(dir / "app.1.log"), config.max_file_bytes);
    EXPECT_EQ(mode_of(dir / "app.1.log"), 0600u);
  }
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  std::stringstream all;
  for (const auto& name : {"app.1.log", "app.log"}) {
    if (fs::exists(dir / name)) all << std::ifstream(dir / name).rdbuf();
  }
  const std::string text = all.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "raw ESC reached the file";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[2026-01-01")) << "a forged record stands on its own line";
    EXPECT_LE(line.size(), fw::log::kMaxRecordBytes + 200);
  }
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_NE(text.find("[cut "), std::string::npos);
  fs::remove_all(root);
}

TEST(LogEscape, ControlCharactersAndCuts) {
  EXPECT_EQ(fw::log::escape_for_log("a\nb\r\x1b\tc\x7f"), "a\\nb\\r\\x1b\tc\\x7f");
  EXPECT_EQ(fw::log::escape_for_log("plain text"), "plain text");
  EXPECT_EQ(fw::log::escape_for_log("abcdef", 3), "abc [cut 3 bytes]");
  // "é" is two bytes: a cut never leaves half of it.
  EXPECT_EQ(fw::log::escape_for_log("a\xc3\xa9z", 2), "a [cut 3 bytes]");
}
