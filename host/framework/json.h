#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace fw {
// Wire key order matters (peers and tests compare serialized text), so every
// JSON value that crosses the page boundary is ordered.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside. Copying,
// comparing and dumping a value recurse once per level, so an unbounded depth
// overflows the stack of whichever thread touches the value next.
inline constexpr int kMaxJsonDepth = 256;

// Strict parse of outside text (a file, a page message) whose nesting is at
// most kMaxJsonDepth. Fails with "invalid JSON" or "JSON nested too deeply
// (more than 256 levels)".
Result<Json> parse_json(std::string_view text);
}  // namespace fw
