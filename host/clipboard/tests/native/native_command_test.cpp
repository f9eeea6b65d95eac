/*
 * Runs small shell scripts through command_output_until and checks the captured bytes, the wait
 * status, the error texts and what is left behind. Programs and output files live in separate
 * temporary directories, so an empty output directory shows that the runner removed its files. The
 * later tests fix the pid and the wall clock, which makes the output file names predictable, and
 * plant files under those names before the runner asks for them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "clipboard/native_command.h"
#include "native_fakes.h"

using namespace quillory;
using namespace std::chrono_literals;
using nativetest::TempDir;

namespace {

struct RunnerFixture : ::testing::Test {
  TempDir programs;
  TempDir out;
  NativeRunnerEnv env() const {
    NativeRunnerEnv e;
    e.temp_dir = out.path();
    return e;
  }
  // Returns the full path of an executable script, so the tests do not depend on PATH.
  std::string script(const std::string& name, const std::string& body) const {
    programs.write(name, "#!/bin/sh\n" + body + "\n", true);
    return (programs.path() / name).string();
  }
  static Deadline in(std::chrono::milliseconds budget) { return std::chrono::steady_clock::now() + budget; }
};

// With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended unreaped;
// both count as having children. Only -1 with ECHILD means none. It looks at the whole test
// process, not at one command.
bool has_children() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

TEST_F(RunnerFixture, CollectsBothStreamsAndTheExitStatusAndLeavesNoFiles) {
  // A non-zero exit is still a result, not an error: ran holds a value while success() is false.
  auto program = script("both", "printf 'out\\n'; printf 'err' >&2; exit 3");
  auto ran = command_output_until({program, {}}, in(2s), env());
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran.value().stdout_bytes, "out\n");
  EXPECT_EQ(ran.value().stderr_bytes, "err");
  EXPECT_TRUE(WIFEXITED(ran.value().wait_status));
  EXPECT_EQ(WEXITSTATUS(ran.value().wait_status), 3);
  EXPECT_FALSE(ran.value().success());
  EXPECT_TRUE(out.entries().empty());
}

TEST_F(RunnerFixture, PassesShellMetacharactersAsPlainArguments) {
  auto program = script("args", "printf '[%s]\\n' \"$@\"");
  auto planted = (out.path() / "pwned").string();
  // Each argument is something a shell would expand, split or drop. printf repeats its format per
  // argument, so each must come back in its own pair of brackets, the empty one as [].
  std::vector<std::string> args = {"$(touch " + planted + ")", "a;b", "*", "`id`", "x\" 'y", "", "line\nbreak"};
  auto ran = command_output_until({program, args}, in(2s), env());
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran.value().stdout_bytes, "[$(touch " + planted + ")]\n[a;b]\n[*]\n[`id`]\n[x\" 'y]\n[]\n[line\nbreak]\n");
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST_F(RunnerFixture, OutputFilesAreOwnerOnlyWhateverTheUmask) {
  // The -L follows the link to the file that stdout was redirected to. With a umask of 0 nothing
  // is masked off, so 600 must be the mode the runner itself asked for.
  auto program = script("mode", "stat -L -c %a /proc/self/fd/1");
  auto old = ::umask(0);
  auto ran = command_output_until({program, {}}, in(2s), env());
  ::umask(old);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran.value().stdout_bytes, "600\n");
}

TEST_F(RunnerFixture, KillsAndReapsACommandStillRunningAtTheDeadline) {
  // The exec puts sleep in the shell's place, so the process killed is the sleeper itself and no
  // grandchild stays behind.
  auto program = script("sleeper", "exec sleep 10");
  auto started = std::chrono::steady_clock::now();
  auto ran = command_output_until({program, {}}, in(150ms), env());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, NativeIoError::Kind::TimedOut);
  EXPECT_EQ(ran.error().text, "native subprocess timed out");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);  // margin: far below the sleeper's 10 s
  EXPECT_FALSE(has_children()) << "the killed command was not reaped";
  EXPECT_TRUE(out.entries().empty());
}

TEST_F(RunnerFixture, APassedDeadlineCreatesNoFile) {
  // The script would leave a file in the output directory, so finding that empty also proves the
  // program never ran.
  auto program = script("never", "touch " + (out.path() / "ran").string());
  auto ran = command_output_until({program, {}}, std::chrono::steady_clock::now() - 1ms, env());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text, "native subprocess timed out");
  EXPECT_TRUE(out.entries().empty());
}

TEST_F(RunnerFixture, AMissingProgramIsAStartFailure) {
  auto ran = command_output_until({(programs.path() / "absent").string(), {}}, in(2s), env());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, NativeIoError::Kind::Other);
  EXPECT_EQ(ran.error().text, "No such file or directory");
  EXPECT_TRUE(out.entries().empty());
  EXPECT_FALSE(has_children());
}

struct OutputFileFixture : RunnerFixture {
  NativeRunnerEnv fixed_env() const {
    auto e = env();
    e.pid = 77;
    e.wall_nanos = [] { return std::uint64_t{123456789}; };
    return e;
  }
  std::string name(const std::string& label, int attempt) const {
    // For attempt 0 of stdout this gives quillory-native-77-123456789-stdout-0.
    return "quillory-native-77-123456789-" + label + "-" + std::to_string(attempt);
  }
};

TEST_F(OutputFileFixture, UsesTheNamePatternAndSkipsAnExistingName) {
  out.write(name("stdout", 0), "stale");
  auto file = create_native_output_file("stdout", fixed_env());
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file.value().path, out.path() / name("stdout", 1));
  EXPECT_EQ(out.read(name("stdout", 0)), "stale");
  ::close(file.value().fd);
}

TEST_F(OutputFileFixture, NeverFollowsAPlantedLink) {
  auto victim = out.path() / "victim";
  // The link dangles, so a create that followed it would bring victim into being. The name must
  // count as taken instead, which leads to attempt 1.
  std::filesystem::create_symlink(victim, out.path() / name("stderr", 0));
  auto file = create_native_output_file("stderr", fixed_env());
  ASSERT_TRUE(file);
  EXPECT_EQ(file.value().path, out.path() / name("stderr", 1));
  EXPECT_FALSE(std::filesystem::exists(victim));
  ::close(file.value().fd);
}

TEST_F(OutputFileFixture, SixteenExistingNamesFailTheAllocation) {
  // Attempts 0 to 15 are all the runner tries, so no name is left.
  for (int attempt = 0; attempt < 16; ++attempt) out.write(name("stdout", attempt), "");
  auto file = create_native_output_file("stdout", fixed_env());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, NativeIoError::Kind::AlreadyExists);
  EXPECT_EQ(file.error().text, "unable to allocate a unique native subprocess output file");

  // The runner reports it and leaves the planted files alone.
  auto ran = command_output_until({"/bin/true", {}}, in(2s), fixed_env());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text, "unable to allocate a unique native subprocess output file");
  EXPECT_EQ(out.entries().size(), 16u);
}

TEST_F(OutputFileFixture, ASecondFileThatCannotBeCreatedRemovesTheFirst) {
  // Only the stderr names are taken, so the stdout file can be created; a count of 17 below would
  // mean it was left behind.
  for (int attempt = 0; attempt < 16; ++attempt) out.write(name("stderr", attempt), "");
  auto ran = command_output_until({"/bin/true", {}}, in(2s), fixed_env());
  ASSERT_FALSE(ran);
  EXPECT_EQ(out.entries().size(), 16u);  // the stdout file is gone again
}

}  // namespace
