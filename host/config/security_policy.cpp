/*
 * Builds the Content-Security-Policy that goes with the app's pages. build_release_policy lists
 * the permitted origins, build_dev_policy widens a copy of it with loopback addresses,
 * for_document adds the script hashes of one page, and text joins the directives into the policy
 * string. origin_of reduces a full URL to the origin form that is_valid_source_origin accepts for
 * ordinary web addresses.
 */
#include "config/security_policy.h"

#include <regex>
#include <stdexcept>

namespace quillory {

// The pointer refers into directives and is invalidated when that vector grows.
const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& d : directives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

ContentSecurityPolicy ContentSecurityPolicy::for_document(const std::vector<std::string>& script_hashes) const {
  ContentSecurityPolicy out = *this;
  // A browser stops falling back to default-src once script-src or style-src is present, so new
  // directives start with its sources; otherwise adding a hash would drop 'self'.
  const CspDirective* def = find("default-src");
  const std::vector<std::string> seed = def ? def->sources : std::vector<std::string>{"'self'"};
  for (const char* name : {"script-src", "style-src"}) {
    if (!out.find(name)) out.directives.push_back({name, seed});
  }
  for (auto& d : out.directives) {
    if (d.name != "script-src") continue;
    for (const auto& h : script_hashes) {
      bool present = false;
      // Hashes are compared and appended exactly as given, so repeated ones are added once.
      for (const auto& s : d.sources) present = present || s == h;
      if (!present) d.sources.push_back(h);
    }
  }
  return out;
}

// Accepts scheme, host and optional port, without path or trailing slash. Spaces and ";" cannot
// get through, which matters because text joins sources without escaping.
bool is_valid_source_origin(std::string_view source) {
  static const std::regex pattern(
      R"(^(https|wss|http|ws)://(\*\.)?([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*(:[0-9]{1,5})?$)");
  return std::regex_match(source.begin(), source.end(), pattern);
}

std::string origin_of(std::string_view url) {
  static const std::regex pattern(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#@]+)([/?#].*)?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(url.begin(), url.end(), m, pattern)) {
    throw std::invalid_argument("not an absolute URL: " + std::string(url));
  }
  std::string origin = m[1].str() + "://" + m[2].str();
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

ContentSecurityPolicy build_release_policy(const PageOrigins& o) {
  // Throws on a malformed origin, so no policy is returned with a bad source in it.
  auto checked = [](const std::string& source, const char* what) {
    if (!is_valid_source_origin(source)) {
      throw std::invalid_argument(std::string("invalid ") + what + " origin: " + source);
    }
    return source;
  };
  // The command channel and the app scheme are same-origin ('self'); no
  // asset protocol or IPC origin exists to list.
  ContentSecurityPolicy p;
  p.directives.push_back({"default-src", {"'self'"}});
  p.directives.push_back(
      {"connect-src",
       {"'self'", checked(o.website, "website"), checked(o.website_sandbox, "website sandbox"),
        checked(o.backend_http, "backend"), checked(o.backend_ws, "backend live channel"),
        checked(o.error_reports, "error report"), checked(o.error_report_ingest, "error report ingest")}});
  p.directives.push_back({"img-src", {"'self'", "data:", "blob:"}});
  return p;
}

const std::vector<std::string>& dev_loopback_origins() {
  static const std::vector<std::string> origins = {
      "http://localhost:1420",  "ws://localhost:1420",   "http://localhost:3000",  "http://localhost:4321",
      "http://localhost:11434", "http://localhost:1234", "http://127.0.0.1:11434", "http://127.0.0.1:1234",
  };
  return origins;
}

ContentSecurityPolicy build_dev_policy(const ContentSecurityPolicy& release) {
  ContentSecurityPolicy p = release;
  for (auto& d : p.directives) {
    // Only an existing connect-src is widened; the other directives stay as in the release policy.
    if (d.name == "connect-src") {
      for (const auto& o : dev_loopback_origins()) d.sources.push_back(o);
    }
  }
  return p;
}

}  // namespace quillory
