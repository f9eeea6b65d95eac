#pragma once
#include <nlohmann/json.hpp>

namespace fw {
// Wire key order matters (peers and tests compare serialized text), so every
// JSON value that crosses the page boundary is ordered.
using Json = nlohmann::ordered_json;
}  // namespace fw
