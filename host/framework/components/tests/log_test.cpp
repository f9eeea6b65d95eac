/*
 * Tests logging through the files and the standard output it leaves behind. One test writes past
 * the size cap, adds huge and forged records, and inspects the current and the rotated file; one
 * checks the escaping function alone; the last sends standard output to a file and compares what
 * each level setting shows with what the log file keeps. A logger fetched before a component is
 * built still writes through that component, which the last test relies on.
 */
#include "framework/components/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "framework/testing/fake_app.h"

namespace fs = std::filesystem;

namespace {

// The mask drops the file type, so results compare with plain octal such as 0600. After a failed
// stat the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// This process's descriptors open on files in `dir`, and whether each is close-on-exec.
std::vector<std::pair<fs::path, bool>> descriptors_in(const fs::path& dir) {
  std::vector<std::pair<fs::path, bool>> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // The links hold resolved paths, so `dir` must be canonical to match. Links that cannot be
    // read, and sockets or pipes, are passed over.
    if (ec || target.parent_path() != dir) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    // A failed fcntl returns -1, which has the flag's bit set too, so the sign is tested first.
    found.emplace_back(target, flags >= 0 && (flags & FD_CLOEXEC));
  }
  return found;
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

  // Past the cap at least once: the file is opened again after the rotation.
  for (int i = 0; i < 20; ++i) log->info("{}", std::string(4000, 'r'));
  // Written raw, the text after the line feed would stand as a separate error record.
  log->info("language={}", "en\x1b[2J\n[2026-01-01 00:00:00.000] [error] [fw] forged");
  log->info("{}", std::string(32u << 20, 'x'));                           // one huge page record
  log->info("quillory://auth/callback{}", std::string(128u << 10, 'p'));  // a huge link
  log->info("after");
  log->flush();

  // No child the app starts (the web process, xdotool) may inherit the log.
  const auto open_files = descriptors_in(fs::canonical(dir));
  // One descriptor, although the file was opened again: rotation must close the old one.
  ASSERT_EQ(open_files.size(), 1u);
  EXPECT_TRUE(open_files[0].second) << open_files[0].first << " is inherited by every child";
  ASSERT_TRUE(fs::exists(dir / "app.1.log"));

  const fs::path file = dir / "app.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LE(fs::file_size(file), config.max_file_bytes);
  EXPECT_LE(fs::file_size(dir / "app.1.log"), config.max_file_bytes);
  EXPECT_EQ(mode_of(dir / "app.1.log"), 0600u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // The rotated file goes first, so the text runs from older to newer records.
  std::stringstream all;
  for (const auto& name : {"app.1.log", "app.log"}) {
    if (fs::exists(dir / name)) all << std::ifstream(dir / name).rdbuf();
  }
  const std::string text = all.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "raw ESC reached the file";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[2026-01-01")) << "a forged record stands on its own line";
    // The extra 200 bytes leave room for what surrounds the message, such as the cut note.
    EXPECT_LE(line.size(), fw::log::kMaxRecordBytes + 200);
  }
  // This record was logged last, so finding it shows that logging went on after the oversized
  // ones.
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_NE(text.find("[cut "), std::string::npos);
  fs::remove_all(root);
}

// Tabs pass unchanged while the other control characters turn into visible backslash text. The
// limit counts input bytes: "a\xc3\xa9z" has four, a limit of 2 falls inside the two-byte letter,
// so one byte is kept and three are reported cut.
TEST(LogEscape, ControlCharactersAndCuts) {
  EXPECT_EQ(fw::log::escape_for_log("a\nb\r\x1b\tc\x7f"), "a\\nb\\r\\x1b\tc\\x7f");
  EXPECT_EQ(fw::log::escape_for_log("plain text"), "plain text");
  EXPECT_EQ(fw::log::escape_for_log("abcdef", 3), "abc [cut 3 bytes]");
  // "é" is two bytes: a cut never leaves half of it.
  EXPECT_EQ(fw::log::escape_for_log("a\xc3\xa9z", 2), "a [cut 3 bytes]");
}

// Standard output shows info and up unless the named variable asks for
// another level; the file keeps every level whatever the terminal shows.
TEST(LogStdout, InfoAndUpUnlessAsked) {
  const fs::path root = fw::testing::make_temp_dir();
  const fs::path out = root / "stdout.txt";
  // Text still buffered for the real output would otherwise land in the test's file.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);

  struct Case {
    const char* asked;  // nullptr: unset
    bool debug_shown;
    bool info_shown;
  };
  const Case cases[] = {
      {nullptr, false, true}, {"", false, true},         {"debug", true, true},
      {"trace", true, true},  {"warning", false, false}, {"loud", false, true},
  };
  fw::log::LogConfig config;
  config.directory = root / "logs";
  config.stdout_level_variable = "FW_TEST_LOG_LEVEL";
  auto log = fw::log::logger("fw-test");
  int n = 0;
  for (const auto& c : cases) {
    // Set before the component is built, so that its value governs this round's two lines.
    if (c.asked) ::setenv("FW_TEST_LOG_LEVEL", c.asked, 1);
    else ::unsetenv("FW_TEST_LOG_LEVEL");
    fw::log::LogComponent component(config);
    log->debug("debug line {}", n);
    log->info("info line {}", n);
    ++n;
  }
  log->flush();
  // Buffered text has to reach the file before descriptor 1 is switched back.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::unsetenv("FW_TEST_LOG_LEVEL");

  std::stringstream shown;
  shown << std::ifstream(out).rdbuf();
  std::stringstream kept;
  kept << std::ifstream(root / "logs" / "app.log").rdbuf();
  for (int i = 0; i < n; ++i) {
    const Case& c = cases[i];
    const std::string what = c.asked ? std::string("\"") + c.asked + "\"" : "unset";
    EXPECT_EQ(shown.str().find("debug line " + std::to_string(i)) != std::string::npos, c.debug_shown) << what;
    EXPECT_EQ(shown.str().find("info line " + std::to_string(i)) != std::string::npos, c.info_shown) << what;
    EXPECT_NE(kept.str().find("debug line " + std::to_string(i)), std::string::npos) << what << ": the file keeps it";
  }
  EXPECT_NE(shown.str().find("FW_TEST_LOG_LEVEL=loud is not a log level"), std::string::npos);
  fs::remove_all(root);
}
