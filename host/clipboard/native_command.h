#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.h"

namespace quillory {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kNativeCommandPollStep{10};
inline constexpr int kNativeOutputFileAttempts = 16;
inline constexpr const char* kNativeTimedOutText = "native subprocess timed out";
inline constexpr const char* kNativeOutputFileExistsText = "unable to allocate a unique native subprocess output file";

// An operating-system error of the runner: a kind and its text.
struct NativeIoError {
  enum class Kind { TimedOut, AlreadyExists, Other };
  Kind kind = Kind::Other;
  std::string text;
};

template <class T>
class NativeIoResult {
 public:
  NativeIoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  NativeIoResult(NativeIoError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const NativeIoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, NativeIoError> v_;
};

// A program and its arguments, handed to the program as they are: no shell.
struct NativeCommand {
  std::string program;
  std::vector<std::string> args;
};

struct NativeCommandOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Exited normally with code 0.
  bool success() const;
};

// Where the runner's world comes from, so tests can choose the directory,
// the names and the clock.
struct NativeRunnerEnv {
  std::filesystem::path temp_dir;             // empty: the system's temporary directory
  std::function<std::uint64_t()> wall_nanos;  // empty: the wall clock since the epoch
  std::uint32_t pid = 0;                      // 0: the host's own process id
  Clock* clock = &system_clock();
};

struct NativeOutputFile {
  std::filesystem::path path;
  int fd = -1;
};

// "quillory-native-{pid}-{nanos}-{label}-{attempt}", created exclusively
// (mode 0600); an existing name moves on to the next attempt.
NativeIoResult<NativeOutputFile> create_native_output_file(const std::string& label, const NativeRunnerEnv& env = {});
NativeIoResult<std::string> read_native_output_file(int fd);

// Runs the command until it exits or the deadline passes; at the deadline it
// is killed and reaped. Output goes through two temporary files that are
// always removed.
NativeIoResult<NativeCommandOutput> command_output_until(const NativeCommand& command, Deadline deadline,
                                                         const NativeRunnerEnv& env = {});

// Time left before the deadline on the given clock; zero once passed.
std::chrono::nanoseconds remaining_until(Deadline deadline, const Clock& clock);

}  // namespace quillory
