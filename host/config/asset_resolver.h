#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.h"
#include "config/security_policy.h"
#include "framework/app.h"

namespace spdlog {
class logger;
}

namespace quillory {

struct ResolvedAsset {
  const AssetRecord* record;
  std::string body;  // decompressed
};

// What a request path is answered with: the path itself, then "<path>.html",
// "<path>/index.html" and last "index.html", each fallback logged at debug
// level. A record that fails to decompress counts as missing.
std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                                           spdlog::logger* log);

std::string mime_type_for(std::string_view key);

// Serves the table on the app scheme: decompressed bytes, MIME type by
// extension, and for HTML documents the policy with that document's script
// hashes in a Content-Security-Policy header. Logs to "quillory_lib".
fw::AssetResolver make_asset_resolver(EmbeddedAssetTable table, ContentSecurityPolicy policy);

}  // namespace quillory
