#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// A content-security policy as ordered directives.
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;

  const CspDirective* find(std::string_view name) const;
  std::string text() const;  // "a x y; b z"

  // The policy a document is served with: script-src and style-src are added
  // (seeded from default-src, so the page's own files stay allowed) and the
  // document's script hashes are appended to script-src.
  ContentSecurityPolicy for_document(const std::vector<std::string>& script_hashes) const;
};

// The outside origins the page talks to, as CSP sources. Each is a scheme,
// "://", a host (optionally "*." wildcard) and an optional port.
struct PageOrigins {
  std::string website;  // production
  std::string website_sandbox;
  std::string backend_http;  // https wildcard over the backend's project sub-domains
  std::string backend_ws;    // wss, same hosts
  std::string error_reports;
  std::string error_report_ingest;
};

struct SecurityPolicy {
  ContentSecurityPolicy release;
  ContentSecurityPolicy dev;         // only for a page loaded from the development address
  std::string asset_protocol_scope;  // kept as configured; no asset protocol is registered
  bool inline_capabilities = false;
  bool modify_policy_on_serve = true;
};

// Throws std::invalid_argument for an origin that is not a valid source.
ContentSecurityPolicy build_release_policy(const PageOrigins& origins);
ContentSecurityPolicy build_dev_policy(const ContentSecurityPolicy& release);

// Loopback origins the development policy appends to connect-src.
const std::vector<std::string>& dev_loopback_origins();

// "https://quillory.app/path" -> "https://quillory.app"; throws on a URL
// without scheme or host.
std::string origin_of(std::string_view url);
bool is_valid_source_origin(std::string_view source);

}  // namespace quillory
