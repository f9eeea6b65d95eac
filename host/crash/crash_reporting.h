#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "crash/dsn.h"

namespace quillory {

using crash::EnvLookup;
using crash::normalized_sentry_dsn;

struct CrashConfig {
  // The built-in endpoint (build setting HOST_SENTRY_DSN); blank means the
  // environment decides.
  std::string builtin_dsn;
  EnvLookup env = crash::process_env;
  // std::terminate and fatal-signal reporting. Tests that only look at
  // ordinary events turn it off.
  bool install_panic_hooks = true;
  // Bound on the synchronous send of a fatal event before the process dies.
  std::chrono::milliseconds fatal_flush_timeout{2000};
};

// The host's settings as built: the built-in endpoint and the real environment.
CrashConfig default_crash_config();

// "quillory@0.4.2", computed once.
const std::string& release_name();

// Keeps crash reporting on while alive; run holds it for the life of the process.
class SentryGuard {
 public:
  struct State;
  explicit SentryGuard(std::unique_ptr<State> state);
  SentryGuard(SentryGuard&&) noexcept;
  SentryGuard& operator=(SentryGuard&&) noexcept;
  ~SentryGuard();  // sends what is queued (bounded), then turns reporting off

  // Waits for queued events; false when the timeout passed first.
  bool flush(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<State> state_;
};

// Chooses the endpoint and starts the client; nullopt (reporting off) when no
// endpoint is configured or the endpoint is not a usable DSN.
std::optional<SentryGuard> init_sentry_guard(const CrashConfig& config = default_crash_config());

bool crash_reporting_enabled();

// Logs "[SENTRY] {context}: {error}" at error level and sends it as an event
// of level error (in the background; nothing is sent while reporting is off).
void capture_native_error(std::string_view context, std::string_view error);

// Recorded with the next events (at most 100 are kept).
void add_breadcrumb(std::string_view category, std::string_view message);

// Sends "C++ panic at {file}:{line}:{column}: {payload}" at level fatal and
// waits (bounded) for it to be delivered. Runs on the panicking thread.
void report_panic(std::string_view file, unsigned line, unsigned column, std::string_view payload);

// Reports a panic at the caller's location, prints it to standard error and aborts.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace quillory
