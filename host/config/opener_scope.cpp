/*
 * Decides which URLs the page may open in the launched browser. opener_url_scope turns the origins
 * configured for the build into URL patterns, opener_url_check captures them and returns a
 * predicate, and a call to that goes through opener_scope_permits to url_matches_scope_pattern.
 * Pattern and URL pass through the same split_url, so they are compared in the same normalised
 * form, and text that fails to parse matches nothing.
 */
#include "config/opener_scope.h"

#include <fnmatch.h>
#include <glib.h>

#include <optional>

#include "config/build_settings.h"
#include "config/security_policy.h"

namespace quillory {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string rest;  // path, then "?query", then "#fragment"
};

bool plain_ascii(const std::string& text) {
  for (unsigned char c : text) {
    // Browsers read "\" as "/" and strip tabs and newlines; refuse rather
    // than guess how the launched browser will parse it.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  return true;
}

std::optional<UrlParts> split_url(const std::string& text) {
  if (text.empty() || !plain_ascii(text)) return std::nullopt;
  GError* error = nullptr;
  GUri* uri =
      g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UrlParts parts;
  const bool has_userinfo = g_uri_get_userinfo(uri) != nullptr;
  parts.scheme = g_uri_get_scheme(uri);
  if (const char* host = g_uri_get_host(uri)) parts.host = host;
  parts.port = g_uri_get_port(uri);
  parts.rest = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) parts.rest += std::string("?") + q;
  if (const char* f = g_uri_get_fragment(uri)) parts.rest += std::string("#") + f;
  g_uri_unref(uri);
  // Tested only after the unref, so that this refusal does not leak uri.
  if (has_userinfo) return std::nullopt;
  for (auto* s : {&parts.scheme, &parts.host})
    for (char& c : *s) c = static_cast<char>(g_ascii_tolower(c));
  return parts;
}

}  // namespace

CommandScope opener_url_scope() {
  namespace bs = build_settings;
  const std::string website = origin_of(bs::BUILD_WEBSITE_URL);
  const auto sep = website.find("://") + 3;
  std::string www = website;
  if (website.compare(sep, 4, "www.") != 0) www.insert(sep, "www.");
  CommandScope scope;
  for (const std::string& p : {website + "/*", www + "/*", origin_of(bs::HOST_WEBSITE_SANDBOX_URL) + "/*",
                               origin_of(bs::BUILD_SUPABASE_URL) + "/auth/v1/authorize*"})
    scope.allowed.push_back(ScopeValue{{"url", p}});
  return scope;
}

bool url_matches_scope_pattern(const std::string& pattern, const std::string& url) {
  auto want = split_url(pattern);
  auto got = split_url(url);
  if (!want || !got) return false;
  if (want->scheme != got->scheme || want->port != got->port) return false;
  if (want->host != "*" && want->host != got->host) return false;
  return fnmatch(want->rest.c_str(), got->rest.c_str(), FNM_NOESCAPE) == 0;
}

bool opener_scope_permits(const CommandScope& scope, const std::string& url) {
  auto any = [&](const std::vector<ScopeValue>& values) {
    for (const auto& v : values) {
      if (v.is_object() && v.contains("url") && v["url"].is_string() &&
          url_matches_scope_pattern(v["url"].get<std::string>(), url))
        return true;
    }
    return false;
  };
  // A denied match wins over an allowed one, and an empty allowed list refuses everything.
  return any(scope.allowed) && !any(scope.denied);
}

std::function<bool(const std::string& url)> opener_url_check() {
  return [scope = opener_url_scope()](const std::string& url) { return opener_scope_permits(scope, url); };
}

}  // namespace quillory
