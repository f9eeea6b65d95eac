/*
 * Gives the tests file reading and an independent way to work out the script hashes a page needs.
 * The HTML text goes through a regular expression scan, and each script body that counts is hashed
 * into a quoted policy source.
 */
#pragma once
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_table.h"

namespace quillory_test {

const quillory::AssetTableData& fixture_assets();

// A file that cannot be opened gives an empty string, not an error, so callers must check for that
// themselves.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string csp_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  // The encoder returns the length without its terminating zero. A 32-byte digest gives 44
  // characters, so the 64-byte buffer shrinks to 44.
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len));
  return "'sha256-" + b64 + "'";
}

// Independent of the generator's scanner: a regular expression over the
// document with comments removed.
inline std::vector<std::string> expected_script_hashes(std::string html) {
  html = std::regex_replace(html, std::regex("<!--[\\s\\S]*?-->"), "");
  std::vector<std::string> out;
  const std::regex script("<script\\b([^>]*)>([\\s\\S]*?)</script>", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
    const std::string attrs = (*it)[1];
    const std::string body = (*it)[2];
    const bool has_src = std::regex_search(attrs, std::regex("(^|\\s)src\\s*=", std::regex::icase));
    const bool module = std::regex_search(attrs, std::regex("type\\s*=\\s*[\"']?module", std::regex::icase));
    std::string h;
    // An inline script is hashed by its exact body, whitespace included. A script with src is
    // skipped unless it is a module with an empty body.
    if (!has_src) h = csp_sha256(body);
    else if (module && body.empty()) h = csp_sha256("");
    else continue;
    // Keeps the first occurrence only, so the order is that of the document.
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

}  // namespace quillory_test
