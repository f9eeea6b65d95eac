/*
 * Connects the process to one active crash client and reports ordinary errors, uncaught exceptions
 * and fatal signals through it. Starting up resolves the endpoint, publishes the client under a
 * mutex, installs the hooks once and returns a guard whose end withdraws the client. Ordinary
 * errors are queued, while panics are sent on the calling thread within a time limit. A signal
 * handler cannot do that work itself, so it passes the signal number through a pipe to a watcher
 * thread and waits for a reply on a second pipe.
 */
#include "crash/crash_reporting.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "common/host_log.h"
#include "crash/build_settings.h"
#include "crash/client.h"

namespace quillory {
namespace {

std::once_flag INIT;
std::string RELEASE;

#if defined(__linux__)
constexpr char kOsTag[] = "linux";
#else
#error "crash reporting is only built for Linux"
#endif
#if defined(__x86_64__)
constexpr char kArchTag[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArchTag[] = "aarch64";
#else
constexpr char kArchTag[] = "unknown";
#endif

// An escaping exception or a fatal signal carries no source position.
constexpr char kUnknownFile[] = "<unknown>";
constexpr auto kGuardReleaseFlush = std::chrono::milliseconds(2000);
// How long a fatal signal waits for its report before the process dies anyway.
constexpr int kSignalReportMillis = 3000;

// Guards both the client pointer and the fatal timeout, which are set and read as a pair.
std::mutex g_client_mutex;
std::shared_ptr<crash::CrashClient> g_client;
std::chrono::milliseconds g_fatal_timeout{2000};

// Returns a shared owner, so a client stays alive for a call in progress even if the guard
// withdraws it meanwhile.
std::shared_ptr<crash::CrashClient> active_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

// Set once a panic has been reported, so the abort that follows is not
// reported a second time as a signal.
std::atomic<bool> g_panic_reported{false};

std::once_flag g_hooks_once;
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_in_terminate{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Entry i belongs to signal i of the list above, so both must keep the same order.
struct sigaction g_previous_actions[std::size(kFatalSignals)];
// The request pipe carries signal numbers to the watcher and the done pipe carries its answer
// back. A value of -1 means the pipe has not been created.
int g_request_pipe[2] = {-1, -1};
int g_done_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_entered{false};
// A separate stack lets the handler run even when the fault is an exhausted normal stack.
alignas(16) char g_alt_stack[64 * 1024];

// The source root is cut from the front of the path. With no position known, the text reads "C++
// panic at <unknown>:0:0: " followed by the payload.
std::string panic_message(std::string_view file, unsigned line, unsigned column, std::string_view payload) {
  if (file.starts_with(crash::kSourceRoot)) file.remove_prefix(std::string_view(crash::kSourceRoot).size());
  return "C++ panic at " + std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
         std::string(payload);
}

void on_terminate() {
  // Only the first entry reports. A second one, such as a failure while reporting, goes straight
  // on to the previous handler.
  if (!g_in_terminate.exchange(true)) {
    std::string payload = "unknown panic payload";
    if (auto current = std::current_exception()) {
      try {
        // Rethrowing is the way to learn the exception's type. Types not listed, and a null C
        // string, keep the default text.
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        payload = e.what();
      } catch (const std::string& s) {
        payload = s;
      } catch (const char* s) {
        if (s != nullptr) payload = s;
      } catch (...) {
      }
    }
    report_panic(kUnknownFile, 0, 0, payload);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // A terminate handler must not return, so this covers a previous handler that is absent or does
  // return.
  std::abort();
}

// Only async-signal-safe calls here: the report itself is built and sent by
// the watcher thread, and the wait for it is bounded.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // Only the first fatal signal asks for a report. A panic already reported skips this, as does a
  // pipe that was never created.
  if (!g_signal_entered.exchange(true) && !g_panic_reported.load() && g_request_pipe[1] >= 0) {
    int number = sig;
    if (write(g_request_pipe[1], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) {
      pollfd done{g_done_pipe[0], POLLIN, 0};
      poll(&done, 1, kSignalReportMillis);
    }
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    struct sigaction previous = g_previous_actions[i];
    // If the signal was ignored before, restoring that would let the process carry on, so the
    // default action is used instead.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
    sigaction(sig, &previous, nullptr);
  }
  // A fault re-executes on return and meets the previous disposition; a sent
  // signal has to be raised again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void signal_watcher() {
  for (;;) {
    int sig = 0;
    ssize_t n = read(g_request_pipe[0], &sig, sizeof sig);
    if (n < 0 && errno == EINTR) continue;
    // A closed pipe, a short read or another error ends the watcher, since no whole signal number
    // can be trusted after that.
    if (n != static_cast<ssize_t>(sizeof sig)) return;
    // The abbreviation has no prefix: SIGSEGV gives "SEGV". For a signal without one the number is
    // used.
    const char* abbrev = sigabbrev_np(sig);
    report_panic(kUnknownFile, 0, 0, "fatal signal SIG" + std::string(abbrev ? abbrev : std::to_string(sig)));
    char done = 1;
    // Written even when no client is active, because the report then returns at once and the
    // handler need not wait out its limit.
    [[maybe_unused]] auto ignored = write(g_done_pipe[1], &done, 1);
  }
}

void install_panic_hooks() {
  std::call_once(g_hooks_once, [] {
    // Installed before the pipes are made, so uncaught exceptions are still reported if signal
    // reporting cannot be set up.
    g_previous_terminate = std::set_terminate(on_terminate);
    if (pipe2(g_request_pipe, O_CLOEXEC) != 0 || pipe2(g_done_pipe, O_CLOEXEC) != 0) {
      host_log()->warn("{}", "[SENTRY] Fatal-signal reporting unavailable: " + std::string(std::strerror(errno)));
      return;
    }
    // The watcher lives as long as the process; the hooks stay installed and
    // do nothing once no client is active.
    std::thread([] {
      pthread_setname_np(pthread_self(), "crash-signals");
      signal_watcher();
    }).detach();
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    // An alternate stack belongs to one thread; this registers it for the thread that installs the
    // hooks.
    sigaltstack(&alt, nullptr);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
  });
}

}  // namespace

struct SentryGuard::State {
  std::shared_ptr<crash::CrashClient> client;
  ~State() {
    {
      std::lock_guard lock(g_client_mutex);
      // Clears the pointer only if it still holds this client, since a later start may already
      // have put another in its place.
      if (g_client == client) g_client.reset();
    }
    // New events can no longer reach the client through the global pointer, so this wait is for
    // those already queued, up to the limit.
    client->flush(kGuardReleaseFlush);
  }
};

// These members are defined here because the owning pointer needs the complete State type to
// destroy it.
SentryGuard::SentryGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
SentryGuard::SentryGuard(SentryGuard&&) noexcept = default;
// Assigning over a live guard destroys its old state, so it can block for that client's flush.
SentryGuard& SentryGuard::operator=(SentryGuard&&) noexcept = default;
SentryGuard::~SentryGuard() = default;

// A moved-from guard has no state and returns false.
bool SentryGuard::flush(std::chrono::milliseconds timeout) { return state_ && state_->client->flush(timeout); }

CrashConfig default_crash_config() {
  CrashConfig config;
  config.builtin_dsn = crash::kBuiltinDsn;
  return config;
}

const std::string& release_name() {
  std::call_once(INIT, [] { RELEASE = std::string(crash::kPackageName) + "@" + crash::kPackageVersion; });
  return RELEASE;
}

std::optional<SentryGuard> init_sentry_guard(const CrashConfig& config) {
  auto endpoint = normalized_sentry_dsn(config.builtin_dsn, config.env);
  if (!endpoint) {
    host_log()->info("{}", "[SENTRY] Crash reporting is off: no endpoint configured");
    return std::nullopt;
  }
  auto dsn = crash::parse_dsn(*endpoint);
  if (!dsn) {
    host_log()->warn("{}", "[SENTRY] Crash reporting is off: the configured endpoint is not a valid DSN");
    return std::nullopt;
  }

  crash::ClientOptions options;
  options.release = release_name();
  auto client = std::make_shared<crash::CrashClient>(std::move(*dsn), std::move(options));
  client->set_tag("runtime", "c++");
  client->set_tag("app_version", crash::kPackageVersion);
  client->set_tag("os", kOsTag);
  client->set_tag("arch", kArchTag);
  {
    std::lock_guard lock(g_client_mutex);
    // Published after the tags are set, so the first event from any thread carries all four.
    g_client = client;
    g_fatal_timeout = config.fatal_flush_timeout;
  }
  // The hooks go in once per process; a later start with a new client reuses them through the
  // global pointer.
  if (config.install_panic_hooks) install_panic_hooks();
  auto state = std::make_unique<SentryGuard::State>();
  state->client = std::move(client);
  return SentryGuard(std::move(state));
}

bool crash_reporting_enabled() { return active_client() != nullptr; }

void capture_native_error(std::string_view context, std::string_view error) {
  std::string message = std::string(context) + ": " + std::string(error);
  host_log()->error("{}", "[SENTRY] " + message);
  // The result is ignored: if the queue is full, the log line above is the only record.
  if (auto client = active_client()) client->capture_message(message, crash::Level::error);
}

void add_breadcrumb(std::string_view category, std::string_view message) {
  if (auto client = active_client()) client->add_breadcrumb(std::string(category), std::string(message));
}

void report_panic(std::string_view file, unsigned line, unsigned column, std::string_view payload) {
  // Set even when no client is active, and before the slow work, so an abort that follows is not
  // reported again.
  g_panic_reported = true;
  std::shared_ptr<crash::CrashClient> client;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(g_client_mutex);
    client = g_client;
    timeout = g_fatal_timeout;
  }
  if (!client) return;
  // Both steps share one budget. If the fatal event takes 1500 ms of 2000, about 500 ms remain for
  // queued events.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  client->capture_message_now(panic_message(file, line, column, payload), crash::Level::fatal, timeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) client->flush(left);
}

void fatal(std::string_view message, std::source_location where) {
  // Reporting comes first because abort does not return. The text is then built again for standard
  // error, which is written whether or not reporting is on.
  report_panic(where.file_name(), where.line(), static_cast<unsigned>(where.column()), message);
  std::string text = panic_message(where.file_name(), where.line(), where.column(), message);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace quillory
