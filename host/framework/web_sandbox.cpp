// Whether WebKit's web-process sandbox can run on this machine. WebKit runs
// bubblewrap and xdg-dbus-proxy from fixed paths and, when bubblewrap cannot
// make its namespaces (containers, desktops that forbid unprivileged user
// namespaces), the web process dies at every start: so it is tried first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "framework/app_impl.h"
#include "framework/components/log.h"

extern char** environ;

namespace fw {
namespace {

// What the probe keeps of bubblewrap's complaint.
constexpr std::size_t kProbeMessageBytes = 400;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Status web_sandbox_usable(const WebSandboxTools& tools) {
  for (const std::string* tool : {&tools.bubblewrap, &tools.dbus_proxy}) {
    if (::access(tool->c_str(), X_OK) != 0) return Status::fail(*tool + " is not installed");
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return Status::fail(std::string("cannot probe bubblewrap: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The namespaces WebKit asks for its web process.
  const char* argv[] = {tools.bubblewrap.c_str(),
                        "--die-with-parent",
                        "--unshare-pid",
                        "--unshare-uts",
                        "--unshare-net",
                        "--ro-bind",
                        "/",
                        "/",
                        "--dev",
                        "/dev",
                        "--proc",
                        "/proc",
                        "--",
                        "true",
                        nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return Status::fail("cannot run " + tools.bubblewrap + ": " + std::strerror(spawned));
  }

  std::string said;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + tools.deadline;
  while (!exited) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // Output ends when the probe exits; a short wait also catches an exit
    // whose output was inherited by nothing.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20))) > 0) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0 && said.size() < kProbeMessageBytes) said.append(buf, static_cast<std::size_t>(n));
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) exited = true;
  }
  ::close(out[0]);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return Status::fail("bubblewrap did not answer within " + std::to_string(tools.deadline.count()) + " ms");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
  said = trimmed(said.substr(0, kProbeMessageBytes));
  return Status::fail("bubblewrap cannot make its namespaces here" + (said.empty() ? std::string() : ": " + said));
}

namespace detail {

// Before the first web view: the sandbox is fixed when its process starts.
void AppImpl::enable_web_sandbox() {
  const auto begun = std::chrono::steady_clock::now();
  // WebKit's own switch, for a user who must run without it.
  const char* disabled = g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  const Status usable = disabled && std::string_view(disabled) != "0"
                            ? Status::fail("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set")
                            : web_sandbox_usable();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
  auto log = fw::log::logger("fw");
  web_sandbox_.asked = true;
  // WebKit's sandbox keeps the user it was started as: root stays root in it.
  web_sandbox_.as_root = ::geteuid() == 0;
  if (web_sandbox_.as_root)
    log->warn("web process runs as root: in its sandbox or not, it keeps uid 0 and every capability");
  if (!usable) {
    web_sandbox_.reason = usable.error();
    log->warn("web process runs without its sandbox: {}", usable.error());
    return;
  }
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  web_sandbox_.confined = true;
  log->info("web process runs in its sandbox (checked in {} ms)", took);
}

}  // namespace detail
}  // namespace fw
