#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  std::string text() const;
  bool operator==(const SemVer&) const = default;
};

// Strict semantic-version syntax: no leading zeros in numbers or numeric
// pre-release identifiers, no empty identifiers, no "v" prefix.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace quillory
