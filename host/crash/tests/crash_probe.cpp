// Starts crash reporting from the environment, then dies the way argv[1] says.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "crash/crash_reporting.h"

// The real fault the crash handler must see; the sanitizer build lets it through.
__attribute__((no_sanitize("undefined"))) void write_through_null() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  quillory::CrashConfig config;  // no built-in endpoint: SENTRY_DSN decides
  auto guard = quillory::init_sentry_guard(config);
  if (!guard) return 3;
  quillory::add_breadcrumb("probe", "about to fail");

  std::string mode = argv[1];
  if (mode == "worker-throw") {
    std::thread([] { throw std::runtime_error("worker exploded"); }).join();
  } else if (mode == "worker-throw-int") {
    std::thread([] { throw 42; }).join();
  } else if (mode == "fatal") {
    quillory::fatal("state is corrupt");
  } else if (mode == "segv") {
    write_through_null();
  } else if (mode == "abort") {
    std::abort();
  }
  return 0;
}
