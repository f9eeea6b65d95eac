// The update manifest as an endpoint serves it, and the minisign key and
// signature texts.
// Byte 0 picks: 0 manifest, 1 public key, 2 signature over a fixed file.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/components/updater.h"

namespace {

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string pubkey = read_text(FUZZ_UPDATER_KEY);
  switch (data[0] % 3) {
    case 0: {
      auto update = fw::read_update_manifest(text, "0.4.2", "linux-x86_64");
      if (update && update.value()) {
        auto remote = fw::SemVer::parse(update.value()->version);
        auto current = fw::SemVer::parse("0.4.2");
        if (!remote || fw::compare(*remote, *current) <= 0) __builtin_trap();
        // Only an https package is ever offered, whatever the scheme's letter case.
        std::string scheme = update.value()->url.substr(0, 8);
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "https://") __builtin_trap();
      }
      break;
    }
    case 1:
      (void)fw::parse_minisign_public_key(text);
      (void)fw::SemVer::parse(text);
      break;
    default: {
      static const auto key = fw::parse_minisign_public_key(pubkey);
      if (!key) __builtin_trap();
      (void)fw::verify_minisign(key.value(), text, "package bytes");
      break;
    }
  }
  return 0;
}
