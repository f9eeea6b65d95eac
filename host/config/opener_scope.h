#pragma once
#include <functional>
#include <string>

#include "config/permissions.h"

namespace quillory {

// The URLs the page may open in the browser: the website (bare and www), its
// sandbox, and the backend's sign-in authorisation page.
CommandScope opener_url_scope();

// Matches `url` against {"url": pattern} values on the parsed URL: scheme,
// host and port must equal the pattern's exactly and the rest (path, query,
// fragment) must match the pattern's rest, "*" being any run of characters.
// User info, backslashes, spaces and non-ASCII are refused outright.
bool url_matches_scope_pattern(const std::string& pattern, const std::string& url);
bool opener_scope_permits(const CommandScope& scope, const std::string& url);

// For the opener component's `allow` hook.
std::function<bool(const std::string& url)> opener_url_check();

}  // namespace quillory
