/*
 * Turns a version string into numbers and identifier lists and back, answering nullopt for text
 * outside the strict syntax. The parser cuts from the right: the build part goes at the first '+',
 * then the pre-release at the first '-', and what is left must be three dotted numbers. The text
 * method joins the same fields in the same order, so accepted input comes back unchanged.
 */
#include "config/semver.h"

#include <cctype>
#include <charconv>

namespace quillory {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // The leading-zero check needs a second character, so "0" gives 0 while "01" gives nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports an error for a value above the 64-bit range, so twenty nines are refused
  // and do not wrap.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty list, a doubled dot and a trailing dot each leave an empty slice here: "a..b" fails
    // on its second round.
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    }
    // Only pure digits fall under the zero rule: "01" is refused, "0A" is kept. Build identifiers
    // skip it, so "+01" is accepted.
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The '+' has to be cut before the '-', because build identifiers may hold hyphens. In
  // "1.0.0+a-b", splitting at the hyphen first would leave "1.0.0+a" as the core.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    auto b = identifiers(core.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    auto p = identifiers(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre_release = std::move(*p);
    core = core.substr(0, dash);
  }
  const std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  const auto major = number(core.substr(0, d1));
  const auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', pre_release);
  join('+', build);
  return out;
}

}  // namespace quillory
