#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::crash {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the real process environment.
std::optional<std::string> process_env(const char* name);

// The crash-report endpoint: the built-in one, then SENTRY_DSN, then
// SENTRY_DSN_URL. Unset or non-UTF-8 values count as absent; each candidate is
// trimmed of Unicode white space and the first non-empty one wins.
std::optional<std::string> normalized_sentry_dsn(std::string_view builtin, const EnvLookup& env = process_env);

// Trims Unicode white space (the White_Space property) from both ends.
// Returns nullopt when the text is not valid UTF-8.
std::optional<std::string> trim_unicode_white_space(std::string_view text);

// scheme://public_key@host[:port]/[path/]project_id
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::optional<int> port;
  std::string path;  // prefix before the project id, "" or "/sub"
  std::string project_id;

  // <scheme>://<host>[:port]<path>/api/<project>/envelope/
  std::string envelope_url() const;
};

// nullopt for anything the client cannot send to. Plain http is accepted only
// for loopback hosts so that tests can run a local ingest.
std::optional<Dsn> parse_dsn(std::string_view text);

bool is_loopback_host(std::string_view host);

}  // namespace quillory::crash
