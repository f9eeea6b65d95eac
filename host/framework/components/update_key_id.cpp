// Prints the update public key as the updater reads it from its setting (the
// key file's text, that text base64-encoded, or its key line): the key id in
// minisign's spelling, then the key line in its plain form. A release check
// compares keys by what the app reads, not by how their text is spelled.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "framework/components/updater.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PUBLIC-KEY-SETTING\n", argv[0]);
    return 2;
  }
  auto key = fw::parse_minisign_public_key(argv[1]);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  const auto& id = key.value().key_id;
  // minisign shows the id as a little-endian number.
  for (std::size_t i = id.size(); i-- > 0;) std::printf("%02X", id[i]);

  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  raw.append(reinterpret_cast<const char*>(key.value().key.data()), key.value().key.size());
  std::string line(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(line.data(), line.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  std::printf(" %s\n", line.c_str());
  return 0;
}
