#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/invocation.h"
#include "framework/result.h"

namespace fw::args {

// Decoders with the framework's texts:
//   "command {name} missing required key {key}"
//   "invalid args `{key}` for command `{name}`: {reason}"
Result<bool> boolean(const Invocation& call, const std::string& key);
Result<std::string> text(const Invocation& call, const std::string& key);
Result<std::uint64_t> u64(const Invocation& call, const std::string& key);
Result<std::optional<std::uint64_t>> optional_u64(const Invocation& call, const std::string& key);
Result<std::vector<std::uint8_t>> bytes(const Invocation& call, const std::string& key);

}  // namespace fw::args
