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
// Absent or null is none.
Result<std::optional<std::string>> optional_text(const Invocation& call, const std::string& key);
Result<std::vector<std::uint8_t>> bytes(const Invocation& call, const std::string& key);

// The argument value, or nullptr when the key is absent or null: for the
// shapes a component reads itself.
const Json* given(const Invocation& call, const std::string& key);
// The texts above, for a component's own readers.
std::string invalid(const Invocation& call, const std::string& key, const std::string& reason);
// The same text under the command name `command` rather than the call's.
std::string invalid(const std::string& command, const std::string& key, const std::string& reason);
std::string missing(const Invocation& call, const std::string& key);

}  // namespace fw::args
