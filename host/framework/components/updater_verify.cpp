// Version comparison and minisign verification for the updater.
#include <sodium.h>

#include <charconv>
#include <cstring>

#include "framework/components/updater.h"

namespace fw {

// ---- semantic versions ----------------------------------------------------

namespace {

// An empty string is not a number here, so parse_number refuses the empty part that split returns
// for "1..2".
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes plain decimal without a sign or leading zeros: "0" and "10" pass, "01" and "+1" do not.
// from_chars reports a value beyond 64 bits as an error, so an oversized part fails instead of
// wrapping.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                           std::string_view::npos;
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty input gives one empty piece, so
// the result has at least one element. The views point into the storage behind s and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

// The order of the cuts matters. The build part goes first because it may hold '-' itself, and the
// pre-release starts at the first '-' left because its identifiers may hold more.
// "v1.2.3-rc.1+b-7" gives build "b-7", then pre-release "rc" and "1", then the core "1.2.3".
std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!valid_identifier(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // "rc.01" is refused here because compare orders numeric identifiers by their length first.
      if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1. The build part is not looked at, so 1.0.0+a and 1.0.0+b compare equal.
int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto &x = a.prerelease[i], &y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Works on the digits as text, so a long number cannot overflow: "9" sorts before "10"
      // because it is shorter, and at equal length text order is number order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

// ---- minisign -------------------------------------------------------------

namespace {

constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;        // algorithm, key id, key
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;  // algorithm, key id, signature
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads calling. A repeated sodium_init
// returns 1, hence the test for >= 0 and not == 0.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decoded data is never longer than its base64 text, so a buffer of text.size() is enough until
// len is known. With no end pointer passed, trailing characters that are neither base64 nor
// whitespace make the call fail.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Trailing blank lines are dropped so that the callers' checks on the number of lines count real
// ones. Blank lines in the middle stay, as the callers go by position.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The file text, whether given as text or as base64 of it.
std::optional<std::string> file_text(std::string_view given) {
  if (given.substr(0, kUntrusted.size()) == kUntrusted) return std::string(given);
  auto decoded = base64_decode(given);
  if (decoded && decoded->substr(0, kUntrusted.size()) == kUntrusted) return decoded;
  return std::nullopt;
}

}  // namespace

// Takes the whole key file, base64 of that file, or the bare key line. When file_text does not
// recognise the input it is treated as the bare line, and the length and algorithm checks decide.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  using R = Result<MinisignPublicKey>;
  std::string key_line;
  if (auto file = file_text(text)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return R::fail("update public key is incomplete");
    key_line = lines[1];
  } else {
    key_line = std::string(text);
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != kKeyLineBytes) return R::fail("update public key is not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return R::fail("update public key uses an unsupported algorithm");
  MinisignPublicKey key;
  // The length check above guarantees 42 bytes, so the id at 2 to 9 and the key at 10 to 41 are in
  // range.
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Returns the trusted comment, and only after two checks: the signature in lines[1] over the data,
// then the one in lines[3] over that signature plus the comment.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data) {
  using R = Result<std::string>;
  if (!ensure_sodium()) return R::fail("signature check unavailable: libsodium failed to initialise");
  auto file = file_text(signature);
  if (!file) return R::fail("update signature is not a minisign signature");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return R::fail("update signature is incomplete");
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != kSignatureLineBytes || !global || global->size() != crypto_sign_BYTES) {
    return R::fail("update signature is malformed");
  }
  // "ED" signs a hash of the data and "Ed" the data itself; only the case of the second letter
  // tells them apart.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return R::fail("update signature uses an unsupported algorithm");
  // The id is just a label that gives a clearer error for the wrong key. A matching id proves
  // nothing until the signature check below passes.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return R::fail("update signature was made with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string message;
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);  // BLAKE2b-512
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  } else {
    message = std::string(data);
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0) {
    return R::fail("update signature does not match the package");
  }
  std::string comment = lines[2].substr(kTrusted.size());
  // The signed bytes are the 64 raw signature bytes followed by the comment without its prefix,
  // which ties the comment to this package: a comment moved over from another signature fails.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return R::fail("update signature's trusted comment was altered");
  }
  return comment;
}

}  // namespace fw
