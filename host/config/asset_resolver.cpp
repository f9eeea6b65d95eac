/*
 * Answers page requests from the embedded asset table. The resolver normalises the request path,
 * tries the exact key and then the fallbacks, and decompresses the first record that works. The
 * MIME type and script hashes are then taken from the record found, not from the requested path,
 * so a fallback page is described as what it really is.
 */
#include "config/asset_resolver.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quillory {

std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                                           spdlog::logger* log) {
  std::string_view path = request_path;
  // Cuts the query and fragment: "/a/b?x=1" becomes "/a/b", and "a/b" once the leading slashes go.
  // With neither present, find_first_of returns npos and the whole path stays.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string p = path.empty() ? std::string("index.html") : std::string(path);

  auto load = [&](const std::string& key) -> std::optional<ResolvedAsset> {
    const AssetRecord* r = table.find(key);
    if (!r) return std::nullopt;
    auto body = brotli_decompress(r->data, r->size);
    if (!body) {
      if (log) log->error("[ASSETS] Embedded asset {} failed to decompress", key);
      return std::nullopt;
    }
    return ResolvedAsset{r, std::move(*body)};
  };
  // Table keys start with one slash, which is put back here after the stripping above.
  if (auto hit = load("/" + p)) return hit;
  const std::array<std::pair<std::string, std::string>, 3> fallbacks = {{
      {"/" + p + ".html", p + ".html"},
      {"/" + p + "/index.html", p + "/index.html"},
      {"/index.html", "index.html"},
  }};
  // For "notes" this tries "/notes.html", "/notes/index.html" and "/index.html" in turn. Because
  // the last does not depend on the path, an unknown path gets the index page, not a miss, as long
  // as that page loads.
  for (const auto& [key, shown] : fallbacks) {
    if (log) log->debug("Asset `{}` not found; fallback to {}", p, shown);
    if (auto hit = load(key)) return hit;
  }
  return std::nullopt;
}

std::string mime_type_for(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension and gets
  // the generic type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(key.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::array<std::pair<const char*, const char*>, 22> types = {{
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},      {"avif", "image/avif"},
      {"ico", "image/x-icon"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"wasm", "application/wasm"},
      {"txt", "text/plain"},       {"webmanifest", "application/manifest+json"},
  }};
  for (const auto& [e, type] : types) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

fw::AssetResolver make_asset_resolver(EmbeddedAssetTable table, ContentSecurityPolicy policy) {
  // The closure owns its copy of the table, but that copy only points at the table data, which
  // must outlive the resolver.
  return [table, policy = std::move(policy)](const std::string& path) -> std::optional<fw::AssetResponse> {
    auto log = spdlog::get("quillory_lib");
    // spdlog::get gives null for an unregistered name, so the default logger stands in.
    auto resolved = resolve_asset(table, path, log ? log.get() : spdlog::default_logger_raw());
    if (!resolved) return std::nullopt;
    fw::AssetResponse response;
    response.mime = mime_type_for(resolved->record->key);
    response.body = std::move(resolved->body);
    if (response.mime == "text/html") {
      // The hashes must belong to the document served, or the policy would not admit its inline
      // scripts.
      const auto hashes = table.script_hashes(resolved->record->key);
      response.headers.emplace_back("Content-Security-Policy", policy.for_document(hashes).text());
    }
    return response;
  };
}

}  // namespace quillory
