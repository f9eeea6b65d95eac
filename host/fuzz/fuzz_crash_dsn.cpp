// The crash DSN: the built-in value or an environment variable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crash/dsn.h"

// A trap marks a broken rule for the fuzzer; text that does not parse is an ordinary outcome and
// still goes on to the later calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto dsn = quillory::crash::parse_dsn(text);
  if (dsn) {
    const std::string url = dsn->envelope_url();
    if (url.find("/envelope/") == std::string::npos) __builtin_trap();
    // Plain http is accepted for a loopback host only.
    if (dsn->scheme == "http" && !quillory::crash::is_loopback_host(dsn->host)) __builtin_trap();
  }
  (void)quillory::crash::trim_unicode_white_space(text);
  (void)quillory::crash::normalized_sentry_dsn("", [&](const char* name) -> std::optional<std::string> {
    // The input plays the environment variable; other names read as unset.
    if (std::string(name) == "SENTRY_DSN") return text;
    return std::nullopt;
  });
  return 0;
}
