#include "crash/dsn.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quillory::crash {
namespace {

// The Unicode White_Space property.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x0020:
      return true;
    default:
      return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A);
  }
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  CurlText out;
  if (curl_url_get(url, part, &out.p, 0) != CURLUE_OK || out.p == nullptr) return std::nullopt;
  return std::string(out.p);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> trim_unicode_white_space(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (prev == nullptr || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::optional<std::string> normalized_sentry_dsn(std::string_view builtin, const EnvLookup& env) {
  std::optional<std::string> candidates[] = {
      std::string(builtin),
      env ? env("SENTRY_DSN") : std::nullopt,
      env ? env("SENTRY_DSN_URL") : std::nullopt,
  };
  for (auto& candidate : candidates) {
    if (!candidate) continue;
    auto trimmed = trim_unicode_white_space(*candidate);  // nullopt: not UTF-8, so absent
    if (trimmed && !trimmed->empty()) return trimmed;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;

  Dsn dsn;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto user = url_part(url.get(), CURLUPART_USER);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || !user || user->empty() || !host || host->empty() || !path) return std::nullopt;
  dsn.scheme = *scheme;
  dsn.public_key = *user;
  dsn.host = *host;
  if (dsn.scheme != "https" && !(dsn.scheme == "http" && is_loopback_host(dsn.host))) return std::nullopt;

  if (auto port = url_part(url.get(), CURLUPART_PORT)) {
    int value = std::atoi(port->c_str());
    if (value <= 0 || value > 65535) return std::nullopt;
    dsn.port = value;
  }

  std::string p = *path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  dsn.project_id = p.substr(slash + 1);
  dsn.path = p.substr(0, slash);
  if (dsn.project_id.empty() ||
      !std::all_of(dsn.project_id.begin(), dsn.project_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "/api/" + project_id + "/envelope/";
}

}  // namespace quillory::crash
