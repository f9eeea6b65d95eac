// Build-time generator: walks a built page folder, brotli-compresses every
// file and writes a C++ source holding the records, their perfect hash and the
// CSP hashes of each HTML document's scripts.
//
//   embed_assets --dist DIR --out FILE.cpp --symbol NAME [--quality N]
//
// The output is rewritten only when its content changes, and a fingerprint of
// the input files lets an unchanged page skip compression altogether.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_hash.h"
#include "config/script_hashes.h"

namespace fs = std::filesystem;
namespace ah = quillory::asset_hash;

namespace {

struct Options {
  fs::path dist;
  fs::path out;
  std::string symbol;
  int quality = BROTLI_MAX_QUALITY;
};

struct Entry {
  std::string key;  // "/index.html"
  fs::path file;
  std::string compressed;
  std::vector<std::string> hashes;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr)) die("sha256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

bool is_html(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".html" || ext == ".htm";
}

// Perfect hash: buckets are placed largest first, each with the first
// displacement that puts all its keys into free slots.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::uint32_t> slots;
};

std::optional<PerfectHash> try_build(const std::vector<Entry>& entries, std::uint64_t seed) {
  const std::size_t n = entries.size();
  const std::size_t buckets = std::max<std::size_t>(1, (n + 3) / 4);
  const std::size_t slot_count = std::max<std::size_t>(1, n);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[ah::bucket(entries[i].key, seed, buckets)].push_back(i);
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  PerfectHash ph;
  ph.seed = seed;
  ph.displacements.assign(buckets, 0);
  ph.slots.assign(slot_count, ah::kEmptySlot);
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d = 0; d < (1u << 16) && !placed; ++d) {
      std::vector<std::size_t> taken;
      bool ok = true;
      for (std::size_t i : members[b]) {
        const std::size_t s = ah::slot(entries[i].key, seed, d, slot_count);
        if (ph.slots[s] != ah::kEmptySlot || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < taken.size(); ++k) ph.slots[taken[k]] = static_cast<std::uint32_t>(members[b][k]);
      ph.displacements[b] = d;
      placed = true;
    }
    if (!placed) return std::nullopt;
  }
  return ph;
}

PerfectHash build_hash(const std::vector<Entry>& entries) {
  for (std::uint64_t seed = 0x51a9e7u; seed < 0x51a9e7u + 10000; ++seed) {
    if (auto ph = try_build(entries, seed)) return *ph;
  }
  die("no perfect hash found");
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string render(const Options& opt, const std::vector<Entry>& entries, const PerfectHash& ph) {
  std::ostringstream o;
  o << "// Generated by embed_assets from the page build; do not edit.\n"
    << "#include \"config/asset_table.h\"\n\n"
    << "#include <string_view>\n\n"
    << "using namespace std::string_view_literals;\n\n"
    << "namespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& c = entries[i].compressed;
    o << "// " << entries[i].key << "\nalignas(16) const unsigned char kData" << i << "[" << std::max<std::size_t>(1, c.size())
      << "] = {";
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k % 20 == 0) o << "\n ";
      o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(c[k])) << ',';
    }
    o << "\n};\n";
    if (!entries[i].hashes.empty()) {
      o << "const std::string_view kHashes" << i << "[] = {\n";
      for (const auto& h : entries[i].hashes) o << "  " << cpp_string(h) << "sv,\n";
      o << "};\n";
    }
    o << "\n";
  }
  o << "const quillory::AssetRecord kRecords[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    o << "  {" << cpp_string(entries[i].key) << "sv, kData" << i << ", " << entries[i].compressed.size() << ", ";
    if (entries[i].hashes.empty()) {
      o << "nullptr, 0";
    } else {
      o << "kHashes" << i << ", " << entries[i].hashes.size();
    }
    o << "},\n";
  }
  if (entries.empty()) o << "  {\"\"sv, nullptr, 0, nullptr, 0},\n";
  o << "};\n\nconst std::uint32_t kDisplacements[] = {";
  for (auto d : ph.displacements) o << d << "u, ";
  o << "};\nconst std::uint32_t kSlots[] = {";
  for (auto s : ph.slots) o << s << "u, ";
  o << "};\n\n}  // namespace\n\n";
  const std::size_t sep = opt.symbol.rfind("::");
  const std::string ns = sep == std::string::npos ? "" : opt.symbol.substr(0, sep);
  const std::string name = sep == std::string::npos ? opt.symbol : opt.symbol.substr(sep + 2);
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << "const quillory::AssetTableData& " << name << "();\n"
    << "const quillory::AssetTableData& " << name << "() {\n"
    << "  static const quillory::AssetTableData data{kRecords, " << entries.size() << ", kDisplacements, "
    << ph.displacements.size() << ", kSlots, " << ph.slots.size() << ", " << ph.seed << "ull};\n"
    << "  return data;\n}\n";
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";
  return o.str();
}

// Paths, sizes and modification times of the inputs plus the options: when
// these match the previous run the output is still current.
std::string input_fingerprint(const Options& opt, const std::vector<fs::path>& files, const fs::path& self) {
  std::ostringstream o;
  o << "v1 " << opt.symbol << ' ' << opt.quality << ' ' << fs::absolute(opt.dist).string() << '\n';
  auto stamp = [&](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return;
    o << p.string() << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << '\n';
  };
  stamp(self);
  for (const auto& f : files) stamp(f);
  return o.str();
}

void write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str() == content) return;
  }
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dist") opt.dist = value();
    else if (a == "--out") opt.out = value();
    else if (a == "--symbol") opt.symbol = value();
    else if (a == "--quality") opt.quality = std::stoi(value());
    else die("unknown argument " + a);
  }
  if (opt.dist.empty() || opt.out.empty() || opt.symbol.empty()) die("usage: --dist DIR --out FILE --symbol NAME");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (!fs::is_directory(opt.dist)) die("page folder not found: " + opt.dist.string());

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(opt.dist)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  const fs::path stamp_path = opt.out.string() + ".inputs";
  const std::string fingerprint = input_fingerprint(opt, files, fs::canonical("/proc/self/exe"));
  if (fs::exists(opt.out) && fs::exists(stamp_path) && read_file(stamp_path) == fingerprint) return 0;

  std::vector<Entry> entries;
  for (const auto& f : files) {
    Entry e;
    e.key = "/" + fs::relative(f, opt.dist).generic_string();
    e.file = f;
    const std::string bytes = read_file(f);
    e.compressed = compress(bytes, opt.quality);
    if (is_html(f)) {
      for (const auto& text : quillory::inline_script_texts(bytes)) {
        std::string h = "'sha256-" + sha256_base64(text) + "'";
        if (std::find(e.hashes.begin(), e.hashes.end(), h) == e.hashes.end()) e.hashes.push_back(std::move(h));
      }
    }
    entries.push_back(std::move(e));
  }
  const PerfectHash ph = build_hash(entries);

  fs::create_directories(opt.out.parent_path());
  write_if_changed(opt.out, render(opt, entries, ph));
  write_if_changed(stamp_path, fingerprint);
  return 0;
}
