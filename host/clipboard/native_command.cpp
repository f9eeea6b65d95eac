/*
 * Runs an outside program under a deadline and collects its exit status and both output streams.
 * The streams go to two temporary files rather than pipes, so a child with much to say never
 * blocks on a reader, and the parent only has to poll for its exit before reading them back.
 * Errors travel as NativeIoError values; a child still running at the deadline is killed and
 * reaped, and the files are removed on every way out.
 */
#include "clipboard/native_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace quillory {
namespace {

NativeIoError os_error(int err) { return {NativeIoError::Kind::Other, std::strerror(err)}; }
NativeIoError timed_out() { return {NativeIoError::Kind::TimedOut, kNativeTimedOutText}; }

std::uint64_t system_wall_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

bool deadline_passed(Deadline deadline, const Clock& clock) { return clock.now() >= deadline; }

// Closes and removes both files whatever the run's outcome.
struct OutputFiles {
  NativeOutputFile out, err;
  ~OutputFiles() {
    for (auto* file : {&out, &err}) {
      if (file->fd >= 0) ::close(file->fd);
      if (!file->path.empty()) ::unlink(file->path.c_str());
    }
  }
};

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

int wait_no_hang(pid_t pid, int* status) {
  while (true) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // Returns 0 while the child runs, its pid once it has ended, and -1 with errno still set for
    // the caller. Only an interrupted call is repeated.
    if (r >= 0 || errno != EINTR) return r < 0 ? -1 : static_cast<int>(r);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // Blocks until the killed child is collected, so no zombie is left behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

NativeIoResult<pid_t> spawn(const NativeCommand& command, int out_fd, int err_fd) {
  SpawnFileActions files;
  // The child gets the two files as its standard output and error; standard
  // input stays ours and nothing else of ours leaks into it.
  if (int rc = posix_spawn_file_actions_adddup2(&files.actions, out_fd, STDOUT_FILENO)) return os_error(rc);
  if (int rc = posix_spawn_file_actions_adddup2(&files.actions, err_fd, STDERR_FILENO)) return os_error(rc);
  // File actions run in the order they were added, so this must come last: earlier, it would close
  // out_fd and err_fd before they were duplicated.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1)) return os_error(rc);

  // Worker threads may run with signals blocked; the child starts clean.
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setsigdefault(&attributes.attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set prepared above.
  posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from command, which outlives the call. The two extra slots are for the
  // program's name and the closing null.
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // PATH is not searched, so program has to be a usable path. The error is the return value, not
  // errno.
  if (int rc = ::posix_spawn(&pid, command.program.c_str(), &files.actions, &attributes.attr, argv.data(), environ)) {
    return os_error(rc);
  }
  return pid;
}

}  // namespace

bool NativeCommandOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::chrono::nanoseconds remaining_until(Deadline deadline, const Clock& clock) {
  auto now = clock.now();
  // Clamped at zero, so callers can test for expiry by comparing with zero.
  if (now >= deadline) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

NativeIoResult<NativeOutputFile> create_native_output_file(const std::string& label, const NativeRunnerEnv& env) {
  // Values set in env take precedence over the system's; an empty directory, a zero pid or an
  // unset clock function falls back.
  const auto dir = env.temp_dir.empty() ? system_temp_dir() : env.temp_dir;
  const auto pid = env.pid ? env.pid : static_cast<std::uint32_t>(::getpid());
  const auto nanos = env.wall_nanos ? env.wall_nanos() : system_wall_nanos();
  for (int attempt = 0; attempt < kNativeOutputFileAttempts; ++attempt) {
    // Pid 42, time 7 and label "stdout" give "quillory-native-42-7-stdout-0", then "-1" at the end
    // if that name is taken.
    auto name = "quillory-native-" + std::to_string(pid) + "-" + std::to_string(nanos) + "-" + label + "-" +
                std::to_string(attempt);
    auto path = dir / name;
    // Exclusive create: a planted file or link of the same name is never used.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return NativeOutputFile{std::move(path), fd};
    // Only a taken name is worth another attempt; a missing directory or a full disk would fail
    // the same way again.
    if (errno != EEXIST) return os_error(errno);
  }
  return NativeIoError{NativeIoError::Kind::AlreadyExists, kNativeOutputFileExistsText};
}

NativeIoResult<std::string> read_native_output_file(int fd) {
  // The child's duplicated descriptor shares this file offset, which its writes have moved to the
  // end; without the rewind the read would find nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error(errno);
  std::string bytes;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

NativeIoResult<NativeCommandOutput> command_output_until(const NativeCommand& command, Deadline deadline,
                                                         const NativeRunnerEnv& env) {
  Clock& clock = *env.clock;
  if (deadline_passed(deadline, clock)) return timed_out();

  OutputFiles files;
  auto out = create_native_output_file("stdout", env);
  if (!out) return out.error();
  // Handed over at once, so that a failure in any later step still closes and removes the file.
  files.out = out.value();
  auto err = create_native_output_file("stderr", env);
  if (!err) return err.error();
  files.err = err.value();
  // Creating the files takes time too, so the deadline is tested again before a child exists that
  // would need killing.
  if (deadline_passed(deadline, clock)) return timed_out();

  auto started = spawn(command, files.out.fd, files.err.fd);
  if (!started) return started.error();
  const pid_t pid = started.value();

  // xdotool usually ends within a few milliseconds: check early, then every 10 ms.
  auto poll_step = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    int exited = wait_no_hang(pid, &status);
    if (exited < 0) {
      // The child is no longer ours to wait for; don't leave it running.
      auto error = os_error(errno);
      ::kill(pid, SIGKILL);
      return error;
    }
    if (exited == pid) {
      NativeCommandOutput output;
      output.wait_status = status;
      auto stdout_bytes = read_native_output_file(files.out.fd);
      if (!stdout_bytes) return stdout_bytes.error();
      output.stdout_bytes = std::move(stdout_bytes.value());
      auto stderr_bytes = read_native_output_file(files.err.fd);
      if (!stderr_bytes) return stderr_bytes.error();
      output.stderr_bytes = std::move(stderr_bytes.value());
      return output;
    }
    // Looked at only after the exit check, so a child that has ended by the deadline still yields
    // its output.
    auto left = remaining_until(deadline, clock);
    if (left == std::chrono::nanoseconds::zero()) {
      kill_and_reap(pid);
      return timed_out();
    }
    auto step = std::min<std::chrono::nanoseconds>(left, poll_step);
    // Rounded down: the last sub-millisecond is polled rather than overslept.
    clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(step));
    // Doubles the wait from 1 ms to 2, 4 and 8 until the cap takes over, so short commands return
    // promptly and long ones cost few wake-ups.
    poll_step = std::min(poll_step * 2, kNativeCommandPollStep);
  }
}

}  // namespace quillory
