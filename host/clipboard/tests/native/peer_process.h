/*
 * Spawns a helper program with its standard input and output on pipes and trades newline-ended
 * text with it. The constructor waits up to five seconds for the helper's first line, so a test
 * checks ready() before relying on window and process. After that send() writes commands, while
 * next_line() and wait_for() take the answers from one shared buffer. stop(), which the destructor
 * also calls, ends the child and reaps it.
 */
#pragma once
// The X11 peer (x11_peer.cpp) as a child process the tests talk to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/hex.h"

extern char** environ;

namespace nativetest {

using namespace std::chrono_literals;

using quillory::hex;

// The peer process (or another helper speaking the same READY line), ended
// when its standard input closes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) : Peer(QUILLORY_X11_PEER, std::move(args)) {}
  Peer(const char* program, std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of the child, whose descriptors 0 and 1 are dup2 copies
    // without the flag. A child that inherited in[1] would hold its own input open and not see it
    // end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawn(&pid_, program, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    auto ready = next_line(5s);
    std::istringstream fields(ready);
    std::string word;
    // The line "READY 42 1234" sets window to 42 and process to 1234.
    fields >> word >> window >> process;
    ready_ = word == "READY";
  }
  ~Peer() { stop(); }
  void stop() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (pid_ > 0) {
      int status;
      // Up to 200 polls 10 ms apart give the child about two seconds to exit. Once a poll has
      // reaped it, the next waitpid returns -1, not 0, so SIGKILL is skipped.
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = 0;
    }
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // A line for the peer's standard input.
  bool send(const std::string& line) {
    const std::string out = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  // The next line it prints, or "" when none comes in time.
  std::string next_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Buffered lines come first, even with the time used up, since one read can bring several.
      // An unfinished line stays for a later call.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      auto n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for a line starting with `prefix`.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line =
          next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      // Lines that don't match are dropped, so replies have to be awaited in the order they are
      // printed.
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }

  std::uint32_t window = 0;
  std::uint32_t process = 0;

 private:
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
  bool ready_ = false;
};

}  // namespace nativetest
