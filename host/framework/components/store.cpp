#include "framework/components/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <glib.h>
#include <spdlog/spdlog.h>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/components/log.h"
#include "framework/invocation.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

constexpr std::size_t kEscapePiece = std::size_t{1} << 20;
constexpr std::size_t kCopyPiece = std::size_t{4} << 20;

Status reject_missing(const Invocation& call, const char* key) {
  if (call.args().is_object() && call.args().contains(key)) return ok_status();
  return args::missing(call, key);
}

// JSON text handed on in pieces of a bounded buffer: a value is dumped
// straight into the file, never first into one text as large as itself.
class PieceBuffer : public std::streambuf {
 public:
  explicit PieceBuffer(const std::function<Status(std::string_view)>& put, std::size_t max_bytes)
      : put_(put), max_bytes_(max_bytes) {
    buffer_.reserve(kPiece);
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() override = default;

  // Past the bound nothing more is handed on, but the bytes are still
  // counted, so a refusal can say how large the contents were.
  Status finish() {
    if (status_ && total_ <= max_bytes_) flush();
    return status_;
  }
  std::size_t total() const { return total_; }
  bool over_bound() const { return total_ > max_bytes_; }
  // A large piece handed on as it is, without a copy into the buffer.
  void put_through(std::string_view data) {
    total_ += data.size();
    if (!status_ || total_ > max_bytes_) return;
    flush();
    if (status_) status_ = put_(data);
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      append(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    append(data, static_cast<std::size_t>(n));
    return n;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  void append(const char* data, std::size_t n) {
    total_ += n;
    if (!status_ || total_ > max_bytes_) return;
    buffer_.append(data, n);
    if (buffer_.size() >= kPiece) flush();
  }
  void flush() {
    if (buffer_.empty()) return;
    status_ = put_(buffer_);
    buffer_.clear();
  }

  const std::function<Status(std::string_view)>& put_;
  const std::size_t max_bytes_;
  std::string buffer_;
  std::size_t total_ = 0;
  Status status_ = ok_status();
};

// A store file's bytes as read once, for one pass over them, and the file
// its large texts are read from later. Never a mapping of the store file:
// another program may cut it short under it (SIGBUS). A private copy of it
// is mapped instead; where the folder takes no copy (full, read-only), the
// bytes are read into memory and the texts from the file itself, each read
// checked against the file's identity.
class StoreFileBytes {
 public:
  static Result<std::optional<StoreFileBytes>> read(const fs::path& file, std::size_t max_bytes) {
    using R = Result<std::optional<StoreFileBytes>>;
    auto opened = open_regular_file(file, max_bytes);
    if (!opened) return R::fail(opened.error(), opened.kind());
    if (!opened.value()) return R(std::nullopt);
    const OpenedFile public_file = *opened.value();
    StoreFileBytes bytes;
    auto copy = copy_privately(public_file.fd, save_target(file).parent_path());
    if (copy) {
      ::close(public_file.fd);
      bytes.source_ = TextSource::file(copy.value());
      if (!bytes.source_) return R::fail("cannot read " + file.string() + ": its private copy is not a file");
      const auto copied = FileIdentity::of(bytes.source_->fd());
      if (!copied) return R::fail(os_error("cannot read the private copy of " + file.string(), errno));
      if (auto s = bytes.map(static_cast<std::size_t>(copied->size)); !s)
        return R::fail(s.error() + " " + file.string());
      return R(std::move(bytes));
    }
    if (copy.kind() == kStoreSourceChanged) {
      ::close(public_file.fd);
      return R::fail("cannot read " + file.string() + ": " + copy.error(), kStoreSourceChanged);
    }
    store_log()->warn("[STORE] No private copy of {} ({}): its large texts are read from it", file.string(),
                      copy.error());
    bytes.source_ = TextSource::file(public_file.fd);
    if (!bytes.source_) return R::fail("cannot read " + file.string() + ": not a regular file");
    bytes.held_.resize(static_cast<std::size_t>(public_file.identity.size));
    if (auto s = bytes.source_->read(0, bytes.held_.size(), bytes.held_.data()); !s)
      return R::fail("cannot read " + file.string() + ": " + s.error(), s.kind());
    return R(std::move(bytes));
  }

  std::string_view text() const {
    if (mapping_) return {static_cast<const char*>(mapping_.get()), mapped_};
    return held_;
  }
  const std::shared_ptr<const TextSource>& source() const { return source_; }

 private:
  Status map(std::size_t size) {
    if (size == 0) return ok_status();
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, source_->fd(), 0);
    if (at == MAP_FAILED) return os_error("cannot map the private copy of", errno);
    mapped_ = size;
    mapping_ = std::shared_ptr<void>(at, [size](void* p) { ::munmap(p, size); });
    return ok_status();
  }
  std::shared_ptr<const TextSource> source_;
  std::shared_ptr<void> mapping_;
  std::size_t mapped_ = 0;
  std::string held_;
};

}  // namespace

namespace {

// Steps over JSON without building it: enough structure to find the top-level
// members; the values asked for are parsed strictly.
class JsonSkimmer {
 public:
  explicit JsonSkimmer(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  // A string token, quotes included.
  std::optional<std::string_view> string_token() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = at_;
    std::size_t from = at_ + 1;
    for (;;) {
      const std::size_t quote = text_.find('"', from);
      if (quote == std::string_view::npos) return std::nullopt;
      std::size_t slashes = 0;
      while (quote - slashes > start && text_[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        at_ = quote + 1;
        return text_.substr(start, at_ - start);
      }
      from = quote + 1;
    }
  }
  // The next value's text, stepped over.
  std::optional<std::string_view> value_token() {
    skip_space();
    const std::size_t start = at_;
    if (!skip_value()) return std::nullopt;
    return text_.substr(start, at_ - start);
  }
  bool skip_value(int depth = 0) {
    if (depth > 512) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string_token().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      if (take(close)) return true;
      do {
        if (c == '{' && (!string_token() || !take(':'))) return false;
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view(",}] \t\n\r").find(text_[at_]) == std::string_view::npos) ++at_;
    return at_ > start;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The length of the well-formed UTF-8 character (no overlong form,
// surrogate or code point past U+10FFFF, as the JSON parser demands) of more
// than one byte at `p`; 0 where there is none.
std::size_t utf8_character(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
  else return 0;
  if (end - p <= static_cast<std::ptrdiff_t>(n)) return 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n + 1;
}

// Whether `text` is well-formed UTF-8; ASCII goes 8 bytes a step.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const auto length = utf8_character(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::uint32_t> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char h = text[static_cast<std::size_t>(i)];
    v <<= 4;
    if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> decode_json_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view rest = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    std::size_t run = 0;
    while (run < rest.size()) {
      const auto c = static_cast<unsigned char>(rest[run]);
      if (c == '\\' || c == '"' || c < 0x20) break;
      ++run;
    }
    if (!is_utf8(rest.substr(0, run))) return std::nullopt;
    out.append(rest.data(), run);
    rest.remove_prefix(run);
    if (rest.empty()) break;
    if (rest[0] != '\\' || rest.size() < 2) return std::nullopt;  // a bare quote or control character
    const char e = rest[1];
    rest.remove_prefix(2);
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = hex4(rest);
        if (!cp) return std::nullopt;
        rest.remove_prefix(4);
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;  // a second half alone
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') return std::nullopt;
          auto low = hex4(rest.substr(2));
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          rest.remove_prefix(6);
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void escape_json_chars(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + from, text.size() - from);
}

Result<std::optional<std::map<std::string, std::string>>> read_top_level_strings(const fs::path& file,
                                                                                 const std::vector<std::string>& keys,
                                                                                 std::size_t max_bytes) {
  using R = Result<std::optional<std::map<std::string, std::string>>>;
  // Stepped over where the page cache holds it: a store of hundreds of MB
  // costs no copy of it in memory.
  auto read = StoreFileBytes::read(file, max_bytes);
  if (!read) return R::fail(read.error(), read.kind());
  if (!read.value()) return R(std::nullopt);
  const std::string_view text = read.value()->text();
  std::map<std::string, std::string> found;
  const auto invalid = [] { return R(std::nullopt); };
  JsonSkimmer json(text);
  if (!json.take('{')) return invalid();
  if (!json.take('}')) {
    do {
      auto key_token = json.string_token();
      if (!key_token || !json.take(':')) return invalid();
      auto key = parse_json(*key_token);
      if (!key || !key.value().is_string()) return invalid();
      const std::string& name = key.value().get_ref<const std::string&>();
      const bool wanted = std::find(keys.begin(), keys.end(), name) != keys.end();
      if (wanted && json.peek('"')) {
        auto value = json.string_token();
        if (!value) return invalid();
        auto parsed = parse_json(*value);
        if (!parsed) return invalid();
        found[name] = parsed.value().get<std::string>();
        continue;
      }
      if (wanted) found.erase(name);  // a later member replaces an earlier one
      if (!json.skip_value()) return invalid();
    } while (json.take(','));
    if (!json.take('}')) return invalid();
  }
  if (!json.at_end()) return invalid();
  return R(std::move(found));
}

namespace {

// Runs of a text this long without an escape are left in the file, not
// copied: a data URL is one such run.
constexpr std::size_t kFileRun = 65536;

// Whether a run of a JSON string holds nothing the parser refuses raw (a
// control character, malformed UTF-8), with its UTF-16 units, in one pass.
bool scan_raw_run(std::string_view run, std::uint64_t& units, bool& ascii) {
  units = 0;
  ascii = true;
  const auto* p = reinterpret_cast<const unsigned char*>(run.data());
  const auto* end = p + run.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      // Eight bytes from 0x20 to 0x7f: one unit each.
      if ((((word - 0x2020202020202020ULL) | word) & 0x8080808080808080ULL) == 0) {
        p += 8;
        units += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p;
      ++units;
      continue;
    }
    ascii = false;
    const auto length = utf8_character(p, end);
    if (length == 0) return false;
    units += length == 4 ? 2 : 1;
    p += length;
  }
  return true;
}

// The text of the string token at `offset` of `file` (whose bytes `token`
// are), as pieces: long runs without escapes stay in the file, the rest is
// decoded. None where decode_json_string would refuse the token.
std::optional<TextRope> decode_json_string_pieces(std::string_view token, std::uint64_t offset,
                                                  const std::shared_ptr<const TextSource>& file) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const std::size_t end = token.size() - 1;
  TextRope rope;
  std::size_t decoded_from = 1;  // what lies before a run, decoded as a token of its own
  const auto decode_until = [&](std::size_t to) {
    if (to <= decoded_from) return true;
    std::string part;
    part.reserve(to - decoded_from + 2);
    part += '"';
    part.append(token.substr(decoded_from, to - decoded_from));
    part += '"';
    auto decoded = decode_json_string(part);
    return decoded && rope.append(std::move(*decoded));
  };
  for (std::size_t at = 1; at < end;) {
    std::size_t escape = token.find('\\', at);
    if (escape == std::string_view::npos || escape > end) escape = end;
    if (escape - at >= kFileRun) {
      const std::string_view run = token.substr(at, escape - at);
      TextPiece piece;
      if (!scan_raw_run(run, piece.units, piece.ascii) || !decode_until(at)) return std::nullopt;
      piece.source = file;
      piece.offset = offset + at;
      piece.length = run.size();
      if (!rope.append(std::move(piece))) return std::nullopt;
      decoded_from = escape;
    }
    if (escape >= end) break;
    at = escape + (escape + 1 < end && token[escape + 1] == 'u' ? 6 : 2);
  }
  if (!decode_until(end)) return std::nullopt;
  return rope;
}

struct StoreMember {
  std::string key;
  Json value;
  std::shared_ptr<const TextRope> text;  // instead of value, for a large text left in `file`
};

// The members in one pass over the text, or none where anything is not as
// this pass expects (the parser then says what is wrong). With `file` (whose
// bytes `text` are), large texts are held as pieces of it.
std::optional<std::vector<StoreMember>> skim_store_members(std::string_view text,
                                                           const std::shared_ptr<const TextSource>& file) {
  std::vector<StoreMember> members;
  const char* const base = text.data();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte order mark, as the parser allows
  JsonSkimmer json(text);
  if (!json.take('{')) return std::nullopt;
  if (!json.take('}')) {
    do {
      auto key_token = json.string_token();
      if (!key_token || !json.take(':')) return std::nullopt;
      auto key = decode_json_string(*key_token);
      if (!key) return std::nullopt;
      auto token = json.value_token();
      if (!token) return std::nullopt;
      StoreMember member{*key, Json(), nullptr};
      if (token->front() == '"' && file && token->size() >= kTextBufferBytes) {
        auto pieces = decode_json_string_pieces(*token, static_cast<std::uint64_t>(token->data() - base), file);
        if (!pieces) return std::nullopt;
        member.text = std::make_shared<const TextRope>(std::move(*pieces));
      } else if (token->front() == '"') {
        auto decoded = decode_json_string(*token);
        if (!decoded) return std::nullopt;
        member.value = std::move(*decoded);
      } else {
        auto parsed = parse_json(*token);
        if (!parsed) return std::nullopt;
        member.value = std::move(parsed.value());
      }
      // A repeated member keeps its first place and its last value, as the parser does.
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.key == *key; });
      if (same != members.end()) *same = std::move(member);
      else members.push_back(std::move(member));
    } while (json.take(','));
    if (!json.take('}')) return std::nullopt;
  }
  if (!json.at_end()) return std::nullopt;
  return members;
}

}  // namespace

Result<std::vector<std::pair<std::string, Json>>> parse_store_object(std::string_view text) {
  using R = Result<std::vector<std::pair<std::string, Json>>>;
  // A store holds a few members, some of them texts of hundreds of MB: texts
  // are decoded in one pass, the rest by the JSON parser, with its bounds.
  if (auto members = skim_store_members(text, nullptr)) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& m : *members) out.emplace_back(std::move(m.key), std::move(m.value));
    return out;
  }
  auto whole = parse_json(text);
  if (!whole) return R::fail(whole.error());
  if (!whole.value().is_object()) return R::fail("not a JSON object");
  std::vector<std::pair<std::string, Json>> members;
  for (auto& [k, v] : whole.value().items()) members.emplace_back(k, std::move(v));
  return members;
}

fs::path save_target(const fs::path& file) {
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return file;
  std::error_code ec;
  // weakly_canonical: a link to a file not yet created still saves through.
  fs::path target = fs::weakly_canonical(file, ec);
  return ec ? file : target;
}

void remove_stale_temporaries(const fs::path& file) {
  const fs::path dir = file.parent_path();
  const std::string prefix = "." + file.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm))
      store_log()->info("[STORE] Removed a temporary file left by an interrupted save: {}", name);
  }
}

// ---- KeyValueStore --------------------------------------------------------

KeyValueStore::Entries KeyValueStore::entries_of(Json object) {
  Entries out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (auto& [k, v] : object.items()) out.push_back({k, std::make_shared<const Json>(std::move(v)), nullptr});
  return out;
}

KeyValueStore::Entries::iterator KeyValueStore::at(const std::string& key) {
  return std::find_if(data_.begin(), data_.end(), [&](const Entry& e) { return e.key == key; });
}

KeyValueStore::Entries::const_iterator KeyValueStore::at(const std::string& key) const {
  return std::find_if(data_.begin(), data_.end(), [&](const Entry& e) { return e.key == key; });
}

KeyValueStore::KeyValueStore(fs::path file, Json defaults, bool auto_save, std::shared_ptr<StoreCipher> cipher,
                             std::size_t max_bytes)
    : file_(std::move(file)),
      defaults_(defaults.is_object() ? std::move(defaults) : Json::object()),
      auto_save_(auto_save),
      cipher_(std::move(cipher)),
      max_bytes_(max_bytes),
      data_(entries_of(defaults_)),
      writer_([](const fs::path& p, const ContentsWriter& contents) { return write_file_atomically(p, contents); }) {}

namespace {

// A store file's members; its large texts stay in the file, as pieces.
Result<std::optional<std::vector<StoreMember>>> read_store_members(const fs::path& file, std::size_t max_bytes) {
  using R = Result<std::optional<std::vector<StoreMember>>>;
  auto read = StoreFileBytes::read(file, max_bytes);
  if (!read) {
    // A file another program is writing right now is not unreadable: the
    // page opens it again later.
    const bool busy = read.kind() == kStoreSourceChanged || read.kind() == kStoreTooLarge;
    return R::fail("Failed to read store " + file.string() + ": " + read.error(),
                   busy ? read.kind() : kStoreUnreadable);
  }
  if (!read.value()) return R(std::nullopt);
  const std::string_view text = read.value()->text();
  const auto& source = read.value()->source();
  if (auto members = skim_store_members(text, source)) return R(std::move(*members));
  auto whole = parse_json(text);
  if (!whole) return R::fail("Failed to parse store " + file.string() + ": " + whole.error(), kStoreUnreadable);
  if (!whole.value().is_object())
    return R::fail("Failed to parse store " + file.string() + ": not a JSON object", kStoreUnreadable);
  std::vector<StoreMember> members;
  for (auto& [k, v] : whole.value().items()) members.push_back({k, std::move(v), nullptr});
  return R(std::move(members));
}

}  // namespace

Status KeyValueStore::reload() {
  Json next = defaults_;
  std::map<std::string, std::shared_ptr<const TextRope>> texts;
  std::set<std::string> in_file;
  {
    const auto started = std::chrono::steady_clock::now();
    auto read = read_store_members(file_, max_bytes_);
    if (!read) return Status::fail(read.error(), read.kind());
    if (read.value()) {
      for (auto& member : *read.value()) {
        in_file.insert(member.key);
        if (member.text) {
          next[member.key] = nullptr;  // its place, among the defaults
          texts[member.key] = std::move(member.text);
        } else {
          next[member.key] = std::move(member.value);
          texts.erase(member.key);
        }
      }
    }
    store_log()->debug("[STORE] Read {} in {} ms", file_.filename().string(), ms_since(started));
  }
  std::map<std::string, Json> unopened, sealed_texts;
  bool held_in_the_clear = false;
  if (cipher_) {
    std::vector<std::string> sealed;
    for (auto& [k, v] : next.items()) {
      // A plain value (written before sealing existed) reads as it is and is
      // sealed by the next save.
      if (cipher_->covers(k) && v.is_string() && is_sealed_text(v.get_ref<const std::string&>())) sealed.push_back(k);
      else if (cipher_->covers(k) && in_file.count(k) > 0) held_in_the_clear = true;
    }
    for (const auto& k : sealed) sealed_texts[k] = next[k];
    std::optional<SealKey> key;
    if (!sealed.empty()) key = cipher_->key(false);
    for (const auto& k : sealed) {
      std::optional<Json> opened;
      if (key) {
        if (auto plain = open_sealed_text(*key, k, next[k].get_ref<const std::string&>())) {
          if (auto parsed = parse_json(*plain)) opened = std::move(parsed.value());
        }
        if (!opened) store_log()->error("[STORE] The stored value of {} could not be decrypted; it reads as absent", k);
      }
      if (opened) {
        next[k] = std::move(*opened);
        continue;
      }
      unopened[k] = std::move(next[k]);
      if (defaults_.contains(k)) next[k] = defaults_[k];
      else next.erase(k);
    }
  }
  Entries entries = entries_of(std::move(next));
  for (auto& entry : entries) {
    if (auto it = texts.find(entry.key); it != texts.end()) entry = {entry.key, nullptr, it->second};
  }
  std::lock_guard lock(mu_);
  data_ = std::move(entries);
  unopened_ = std::move(unopened);
  if (!sealed_texts.empty()) file_holds_sealed_ = true;
  sealed_in_file_ = std::move(sealed_texts);
  saved_changes_ = changes_;
  // A value the file holds in the clear is a change the next save seals.
  if (held_in_the_clear) ++changes_;
  return ok_status();
}

// What one save writes: the shared values as they were at its start (no value
// copied), and what sealing made of the covered ones.
struct KeyValueStore::SaveJob {
  Writer writer;
  Entries data;
  std::uint64_t changes = 0;
  std::map<std::string, Json> unopened, sealed_before;
  bool holds_sealed = false;
  std::map<std::string, Json> sealed_after, opened_late;
  std::vector<std::string> held_back;
  // Where each piece of a large text landed in the file, and whether as it is.
  std::vector<std::vector<LandedPiece>> landed;
  std::size_t total = 0;
};

Status KeyValueStore::save(const std::optional<std::vector<std::string>>& for_keys, const Writer& writer) {
  std::lock_guard order(save_mu_);
  const auto started = std::chrono::steady_clock::now();
  SaveJob job;
  {
    std::lock_guard lock(mu_);
    job.writer = writer ? writer : writer_;
    job.changes = changes_;
    job.data = data_;
    if (cipher_) {
      job.unopened = unopened_;
      job.sealed_before = sealed_in_file_;
      job.holds_sealed = file_holds_sealed_;
    }
  }
  if (cipher_) {
    if (auto s = seal_for_save(job); !s) return s;
  }
  if (auto s = write_job(job); !s) return s;
  store_log()->debug("[STORE] Saved {} in {} ms", file_.filename().string(), ms_since(started));
  {
    std::lock_guard lock(mu_);
    if (cipher_) {
      sealed_in_file_ = std::move(job.sealed_after);
      if (!sealed_in_file_.empty()) file_holds_sealed_ = true;
      for (auto& [k, v] : job.opened_late) {
        if (unopened_.erase(k) > 0) {
          if (auto it = at(k); it != data_.end()) it->value = std::make_shared<const Json>(std::move(v));
          else data_.push_back({k, std::make_shared<const Json>(std::move(v)), nullptr});
        }
      }
    }
    if (job.held_back.empty()) saved_changes_ = std::max(saved_changes_, job.changes);
  }
  std::vector<std::string> failed;
  for (const auto& k : job.held_back) {
    if (!for_keys || std::find(for_keys->begin(), for_keys->end(), k) != for_keys->end()) failed.push_back(k);
  }
  if (failed.empty()) return ok_status();
  std::string names;
  for (const auto& k : failed) names += (names.empty() ? "" : ", ") + k;
  return "Failed to save store " + file_.string() + ": " + names +
         " not saved, with no Secret Service key to seal it (the rest of the store was saved)";
}

// Sealed outside the lock: the first save may wait on the secret service.
Status KeyValueStore::seal_for_save(SaveJob& job) const {
  try {
    std::optional<SealKey> key;
    bool asked = false;
    Entries sealed;
    sealed.reserve(job.data.size());
    for (auto& entry : job.data) {
      if (!cipher_->covers(entry.key)) {
        sealed.push_back(std::move(entry));
        continue;
      }
      if (!asked) {
        key = cipher_->key(true);
        asked = true;
      }
      if (key) {
        auto value = json_of(entry);
        if (!value) return "Failed to save store " + file_.string() + ": the text of " + entry.key + " is gone";
        auto text = std::make_shared<const Json>(seal_text(*key, entry.key, value->dump()));
        job.sealed_after[entry.key] = *text;
        sealed.push_back({entry.key, std::move(text), nullptr});
      } else if (job.holds_sealed) {
        // Once the file holds sealed values, nothing covered goes to it in
        // the clear: it keeps what it held, and memory waits for a key.
        job.held_back.push_back(entry.key);
        if (auto it = job.sealed_before.find(entry.key); it != job.sealed_before.end()) {
          job.sealed_after[entry.key] = it->second;
          sealed.push_back({entry.key, std::make_shared<const Json>(it->second), nullptr});
        }
      } else {
        sealed.push_back(std::move(entry));
      }
    }
    job.data = std::move(sealed);
    // A key that arrived after the file was read opens what it sealed then.
    if (!asked && !job.unopened.empty()) key = cipher_->key(false);
    for (auto& [k, v] : job.unopened) {
      const std::string& unopened_key = k;
      if (std::any_of(job.data.begin(), job.data.end(), [&](const Entry& e) { return e.key == unopened_key; }))
        continue;
      if (key) {
        if (auto plain = open_sealed_text(*key, k, v.get_ref<const std::string&>())) {
          if (auto parsed = parse_json(*plain)) job.opened_late[k] = std::move(parsed.value());
        }
      }
      job.sealed_after[k] = v;
      job.data.push_back({k, std::make_shared<const Json>(std::move(v)), nullptr});
    }
    if (!job.held_back.empty())
      store_log()->warn("[STORE] Sealed values not updated in {}: no Secret Service key yet",
                        file_.filename().string());
  } catch (const std::exception& e) {
    return std::string("Failed to save store: ") + e.what();
  }
  return ok_status();
}

namespace {

// A large text's pieces into the JSON text: those from a file hold no
// escapes and go as they are, the rest escaped. Where each landed, and
// whether as it is, into `landed`.
Status dump_text(const TextRope& text, PieceBuffer& buffer, std::ostream& out, std::vector<LandedPiece>& landed) {
  out << '"';
  std::string piece, chunk;
  for (const auto& part : text.pieces()) {
    const std::size_t offset = buffer.total();
    bool verbatim = true;
    const bool raw = part.source->in_file();
    for (std::uint64_t at = 0; at < part.length; at += kEscapePiece) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kEscapePiece, part.length - at));
      chunk.resize(n);
      if (auto read = part.source->read(part.offset + at, n, chunk.data()); !read) return read;
      if (raw) {
        buffer.put_through(chunk);
        continue;
      }
      piece.clear();
      escape_json_chars(chunk, piece);
      verbatim = verbatim && piece.size() == chunk.size();
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    landed.push_back({offset, verbatim});
  }
  out << '"';
  return ok_status();
}

// A text is escaped a piece at a time, straight into the file.
void dump_string(const std::string& text, std::ostream& out) {
  std::string piece;
  out << '"';
  for (std::size_t at = 0; at < text.size(); at += kEscapePiece) {
    piece.clear();
    escape_json_chars(std::string_view(text).substr(at, kEscapePiece), piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  out << '"';
}

}  // namespace

// Dumped member by member straight into `put`, as one object would be.
Status KeyValueStore::dump(SaveJob& job, const std::function<Status(std::string_view)>& put) const {
  PieceBuffer buffer(put, max_bytes_);
  std::ostream out(&buffer);
  job.landed.assign(job.data.size(), {});
  try {
    out << '{';
    for (std::size_t e = 0; e < job.data.size(); ++e) {
      const auto& entry = job.data[e];
      if (e > 0) out << ',';
      out << Json(entry.key) << ':';
      if (entry.text) {
        if (auto s = dump_text(*entry.text, buffer, out, job.landed[e]); !s)
          return s.within("Failed to save store " + file_.string() + ": ");
      } else if (entry.value->is_string()) {
        dump_string(entry.value->get_ref<const std::string&>(), out);
      } else {
        out << *entry.value;
      }
    }
    out << '}';
  } catch (const std::exception& e) {
    return std::string("Failed to save store ") + file_.string() + ": " + e.what();
  }
  out.flush();
  Status done = buffer.finish();
  job.total = buffer.total();
  if (buffer.over_bound()) {
    return Status::fail("Failed to save store " + file_.string() + ": its " + std::to_string(job.total) +
                            " bytes are more than the " + std::to_string(max_bytes_) +
                            " a store may hold; the file keeps its last contents",
                        kStoreTooLarge);
  }
  return done;
}

Status KeyValueStore::write_job(SaveJob& job) {
  const fs::path target = save_target(file_);
  // A failure of the contents themselves (a text unreadable, the bound) is
  // told as it is, not as the writer's.
  Status dumped;
  const auto within_writer = [&](const Status& written) {
    if (!dumped) return dumped;
    return written.within("Failed to save store " + file_.string() + ": ");
  };
  const bool has_texts = std::any_of(job.data.begin(), job.data.end(), [](const Entry& e) { return e.text; });
  if (has_texts) {
    // The large texts are written to a private copy first, and the file from
    // it: the texts are then read from that copy, which no other program can
    // change, so the app can always write what it holds.
    auto copy = private_copy_of(job);
    if (!copy.contents) return copy.contents;
    if (copy.source) {
      const std::shared_ptr<const TextSource> source = copy.source;
      const std::size_t total = job.total;
      auto written = job.writer(target, [source, total](const std::function<Status(std::string_view)>& put) {
        std::string chunk;
        for (std::size_t at = 0; at < total; at += kCopyPiece) {
          chunk.resize(std::min(kCopyPiece, total - at));
          if (auto s = source->read(at, chunk.size(), chunk.data()); !s) return s;
          if (auto s = put(chunk); !s) return s;
        }
        return ok_status();
      });
      if (!written) return within_writer(written);
      take_texts_from(source, job);
      return ok_status();
    }
    store_log()->warn("[STORE] No private copy for the save of {} ({}): written as it is", file_.filename().string(),
                      copy.file.error());
  }
  auto written = job.writer(target, [&](const std::function<Status(std::string_view)>& put) {
    dumped = dump(job, put);
    return dumped;
  });
  return written ? ok_status() : within_writer(written);
}

// The contents of `job` in a new private file: its source, or why the
// contents could not be made (the save fails), or why the private file could
// not be (the save goes without one).
KeyValueStore::PrivateCopy KeyValueStore::private_copy_of(SaveJob& job) const {
  const fs::path dir = save_target(file_).parent_path();
  if (auto s = make_private_dirs(dir); !s) return {nullptr, ok_status(), s};
  auto made = make_private_file(dir);
  if (!made) return {nullptr, ok_status(), Status::fail(made.error(), made.kind())};
  const int fd = made.value();
  Status put_failed;
  auto dumped = dump(job, [&](std::string_view piece) {
    put_failed = write_all(fd, piece);
    return put_failed;
  });
  if (!dumped) {
    ::close(fd);
    if (!put_failed) return {nullptr, ok_status(), put_failed};
    return {nullptr, dumped, ok_status()};
  }
  // Its identity as written: a later change of it (none should come) is seen.
  auto source = TextSource::file(fd);
  if (!source) return {nullptr, ok_status(), Status::fail("the private copy is not a file")};
  return {std::move(source), ok_status(), ok_status()};
}

Status KeyValueStore::save_if_changed(const Writer& writer) {
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_changes_) return ok_status();
  }
  return save(std::nullopt, writer);
}

Status KeyValueStore::save_unless_saved(const std::optional<std::vector<std::string>>& for_keys) {
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (changes_ == saved_changes_ && fs::exists(file_, ec)) return ok_status();
  }
  return save(for_keys);
}

std::shared_ptr<const Json> KeyValueStore::json_of(const Entry& entry) {
  if (entry.value) return entry.value;
  auto flat = entry.text->flatten();
  if (!flat) {
    store_log()->error("[STORE] The text of {} could not be read: {}", entry.key, flat.error());
    return nullptr;
  }
  return std::make_shared<const Json>(std::move(flat.value()));
}

void KeyValueStore::take_texts_from(const std::shared_ptr<const TextSource>& copy, const SaveJob& job) {
  for (std::size_t e = 0; e < job.data.size(); ++e) {
    const auto& entry = job.data[e];
    if (!entry.text || job.landed[e].size() != entry.text->pieces().size()) continue;
    TextRope moved;
    bool whole = true;
    for (std::size_t i = 0; whole && i < job.landed[e].size(); ++i) {
      TextPiece piece = entry.text->pieces()[i];
      if (job.landed[e][i].verbatim) {
        piece.source = copy;
        piece.offset = job.landed[e][i].offset;
      }
      whole = static_cast<bool>(moved.append(std::move(piece)));
    }
    if (!whole) continue;
    std::shared_ptr<const TextRope> replaced;  // released outside the lock
    std::lock_guard lock(mu_);
    // Only a text still as it was saved: a later one saves itself.
    if (auto it = at(entry.key); it != data_.end() && it->text == entry.text) {
      it->moved_from = it->text;
      replaced = std::move(it->text);
      it->text = std::make_shared<const TextRope>(std::move(moved));
    }
  }
}

std::optional<Json> KeyValueStore::get(const std::string& key) const {
  auto value = find(key);
  if (!value) return std::nullopt;
  return *value;
}

std::shared_ptr<const Json> KeyValueStore::find(const std::string& key) const {
  Entry found;
  {
    std::lock_guard lock(mu_);
    auto it = at(key);
    if (it == data_.end()) return nullptr;
    found = *it;
  }
  return json_of(found);
}

std::shared_ptr<const TextRope> KeyValueStore::find_text(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = at(key);
  return it == data_.end() ? nullptr : it->text;
}

void KeyValueStore::set(const std::string& key, Json value) {
  Entry entry{key, nullptr, nullptr};
  if (value.is_string() && value.get_ref<const std::string&>().size() >= kTextBufferBytes) {
    entry.text = std::make_shared<const TextRope>(std::move(value.get_ref<std::string&>()));
  } else {
    entry.value = std::make_shared<const Json>(std::move(value));
  }
  Entry replaced;  // released outside the lock
  std::lock_guard lock(mu_);
  if (auto it = at(key); it != data_.end()) {
    // The same small value again is no change: a page that writes its state
    // back at start must not rewrite a store of hundreds of MB for it.
    if (entry.value && it->value && !unopened_.count(key) && *it->value == *entry.value) return;
    replaced = std::move(*it);
    *it = std::move(entry);
  } else {
    data_.push_back(std::move(entry));
  }
  unopened_.erase(key);
  ++changes_;
}

bool KeyValueStore::replace_text(const std::string& key, const void* expected, TextRope text) {
  Entry entry{key, nullptr, nullptr};
  if (text.bytes() >= kTextBufferBytes) {
    entry.text = std::make_shared<const TextRope>(std::move(text));
  } else {
    auto flat = text.flatten();
    if (!flat) return false;
    entry.value = std::make_shared<const Json>(std::move(flat.value()));
  }
  Entry replaced;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = at(key);
  const bool same = it != data_.end() && expected != nullptr &&
                    (it->value.get() == expected || it->text.get() == expected ||
                     (it->text && it->moved_from.lock().get() == expected));
  if (!same) return false;
  replaced = std::move(*it);
  *it = std::move(entry);
  unopened_.erase(key);
  ++changes_;
  return true;
}

bool KeyValueStore::replace(const std::string& key, const std::shared_ptr<const Json>& expected, Json value) {
  auto shared = std::make_shared<const Json>(std::move(value));
  std::shared_ptr<const Json> replaced;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = at(key);
  if (it == data_.end() || !it->value || it->value != expected) return false;
  replaced = std::move(it->value);
  it->value = std::move(shared);
  unopened_.erase(key);
  ++changes_;
  return true;
}

bool KeyValueStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return at(key) != data_.end();
}

bool KeyValueStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  const bool had_sealed = unopened_.erase(key) > 0;
  auto it = at(key);
  const bool removed = it != data_.end();
  if (removed) data_.erase(it);
  if (removed || had_sealed) ++changes_;
  return removed;
}

void KeyValueStore::clear() {
  std::lock_guard lock(mu_);
  data_.clear();
  unopened_.clear();
  ++changes_;
}

void KeyValueStore::reset() {
  Entries defaults = entries_of(defaults_);
  std::lock_guard lock(mu_);
  data_ = std::move(defaults);
  unopened_.clear();
  ++changes_;
}

std::vector<std::string> KeyValueStore::unopened_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : unopened_) out.push_back(k);
  return out;
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : data_) out.push_back(e.key);
  return out;
}

Json KeyValueStore::values() const {
  Entries data;
  {
    std::lock_guard lock(mu_);
    data = data_;
  }
  Json out = Json::array();
  for (const auto& e : data) {
    auto value = json_of(e);
    out.push_back(value ? *value : Json(nullptr));
  }
  return out;
}

Json KeyValueStore::entries() const {
  Entries data;
  {
    std::lock_guard lock(mu_);
    data = data_;
  }
  Json out = Json::array();
  for (const auto& e : data) {
    auto value = json_of(e);
    out.push_back(Json::array({e.key, value ? *value : Json(nullptr)}));
  }
  return out;
}

std::size_t KeyValueStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

Json KeyValueStore::snapshot() const {
  Entries data;
  {
    std::lock_guard lock(mu_);
    data = data_;
  }
  Json out = Json::object();
  for (const auto& e : data) {
    auto value = json_of(e);
    out[e.key] = value ? *value : Json(nullptr);
  }
  return out;
}

void KeyValueStore::set_writer(Writer w) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

KeyValueStore::Writer KeyValueStore::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

std::optional<std::string> splice_text(const std::string& base, std::uint64_t base_units,
                                       const std::vector<SplicePart>& parts) {
  auto spliced = splice_rope(TextRope(base), base_units, parts);
  if (!spliced) return std::nullopt;
  auto flat = spliced->flatten();
  if (!flat) return std::nullopt;
  return std::move(flat.value());
}

namespace {

// A text's pieces as the page's process reads them: those in a file from it,
// the rest from one sealed memory file; none where that cannot be made.
std::optional<std::vector<BufferPart>> buffer_parts_of(const TextRope& text) {
  std::vector<BufferPart> parts;
  std::vector<std::pair<const TextSource*, int>> opened;
  int held = -1;
  std::uint64_t held_bytes = 0;
  const auto fail = [&](const std::string& why) -> std::optional<std::vector<BufferPart>> {
    store_log()->warn("[STORE] A large text could not be handed over as it lies: {}", why);
    for (auto& [source, fd] : opened) ::close(fd);
    if (held >= 0) ::close(held);
    return std::nullopt;
  };
  for (const auto& piece : text.pieces()) {
    if (piece.source->in_file()) {
      if (auto s = piece.source->unchanged(); !s) return fail(s.error());
      auto it =
          std::find_if(opened.begin(), opened.end(), [&](const auto& o) { return o.first == piece.source.get(); });
      if (it == opened.end()) {
        auto fd = piece.source->reopen_read_only();
        if (!fd) return fail(fd.error());
        it = opened.insert(opened.end(), {piece.source.get(), fd.value()});
      }
      parts.push_back({it->second, piece.offset, piece.length});
      continue;
    }
    if (held < 0) {
      held = ::memfd_create("fw-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (held < 0) return fail(os_error("cannot make shared memory", errno));
    }
    if (auto s = piece.source->write_to(held, piece.offset, piece.length); !s) return fail(s.error());
    parts.push_back({held, held_bytes, piece.length});
    held_bytes += piece.length;
  }
  if (held >= 0 && ::fcntl(held, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(os_error("cannot seal shared memory", errno));
  return parts;
}

}  // namespace

// ---- StoreComponent -------------------------------------------------------

Result<fs::path> resolve_store_path(const fs::path& dir, const std::string& path) {
  // Only a plain name: the page must not reach files outside the data directory.
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return Result<fs::path>::fail("Store path must be a plain file name: " + path);
  }
  return dir / path;
}

StoreComponent::StoreComponent(StoreOptions options) {
  set_commands(make_commands());
  if (!options.sealed_key_prefix.empty()) {
    cipher_ = std::make_shared<StoreCipher>(std::move(options.sealed_key_prefix), std::move(options.secrets));
  }
}

void StoreComponent::setup(App&) {}

std::vector<fs::path> kept_aside_folders(const App& app, const fs::path& file) {
  return {file.parent_path(), app.log_dir().parent_path(),
          fs::path(g_get_user_runtime_dir()) / app.config().identifier};
}

fs::path kept_aside_path(const fs::path& folder, const fs::path& file, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return folder / (file.filename().string() + ".unsaved-" + stamp);
}

std::vector<fs::path> kept_aside_copies(const App& app, const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".unsaved-";
  for (const auto& folder : kept_aside_folders(app, file)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0 && it->is_regular_file(ec)) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void StoreComponent::on_run_event(App& app, RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  std::vector<std::shared_ptr<KeyValueStore>> stores;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, store] : stores_) stores.push_back(store);
  }
  for (auto& store : stores) {
    // A failed save's contents are kept aside while the save still holds them
    // (sealed as they would be in the file), streamed like the save itself.
    // The writer is this save's alone: workers may be saving meanwhile.
    bool failed_write = false;
    std::optional<fs::path> kept;
    const auto writer = store->writer();
    const auto now = std::chrono::system_clock::now();
    const KeyValueStore::Writer keeping = [&](const fs::path& path, const ContentsWriter& contents) {
      auto written = writer(path, contents);
      if (written) return written;
      failed_write = true;
      kept = keep_aside(app, *store, contents, now);
      return written;
    };
    auto saved = store->save_if_changed(keeping);
    if (saved) {
      forget_kept_copies(*store);
      continue;
    }
    store_log()->error("[STORE] Save at exit failed: {}", saved.error());
    event.fail_exit(kExitCodeUnsaved);
    if (failed_write && !kept)
      store_log()->error("[STORE] The unsaved contents of {} are lost", store->path().filename().string());
  }
}

std::optional<fs::path> StoreComponent::keep_aside(App& app, const KeyValueStore& store, const ContentsWriter& contents,
                                                   std::chrono::system_clock::time_point now) {
  const std::string name = store.path().filename().string();
  for (const auto& folder : kept_aside_folders(app, store.path())) {
    const fs::path aside = kept_aside_path(folder, store.path(), now);
    if (auto kept_aside = write_file_atomically(aside, contents); !kept_aside) {
      store_log()->error("[STORE] The unsaved contents of {} could not be kept in {}: {}", name, folder.string(),
                         kept_aside.error());
      continue;
    }
    store_log()->error("[STORE] The unsaved contents of {} are kept in {}", name, aside.string());
    // Only the newest few: each holds the whole store.
    auto copies = kept_aside_copies(app, store.path());
    for (std::size_t i = 0; i + kMaxKeptCopies < copies.size(); ++i) {
      std::error_code ec;
      if (fs::remove(copies[i], ec)) store_log()->info("[STORE] Removed an older kept copy: {}", copies[i].string());
    }
    std::lock_guard lock(mu_);
    kept_this_run_[&store].push_back(aside);
    return aside;
  }
  return std::nullopt;
}

void StoreComponent::forget_kept_copies(const KeyValueStore& store) {
  std::vector<fs::path> kept;
  {
    std::lock_guard lock(mu_);
    auto it = kept_this_run_.find(&store);
    if (it == kept_this_run_.end()) return;
    kept = std::move(it->second);
    kept_this_run_.erase(it);
  }
  // What they hold has reached the store file since, with what came after.
  for (const auto& copy : kept) {
    std::error_code ec;
    if (fs::remove(copy, ec)) store_log()->info("[STORE] Saved since, so no longer kept: {}", copy.string());
  }
}

Result<std::shared_ptr<KeyValueStore>> StoreComponent::open(App& app, const std::string& path, Json defaults,
                                                            bool auto_save) {
  using R = Result<std::shared_ptr<KeyValueStore>>;
  auto resolved = resolve_store_path(app.data_dir(), path);
  if (!resolved) return R::fail(resolved.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = stores_.find(resolved.value()); it != stores_.end()) return it->second;
  }
  remove_stale_temporaries(resolved.value());
  if (auto target = save_target(resolved.value()); target != resolved.value()) remove_stale_temporaries(target);
  for (const auto& kept : kept_aside_copies(app, resolved.value())) {
    store_log()->warn("[STORE] Changes that could not be saved when the app last ended are kept in {}", kept.string());
  }
  auto store = std::make_shared<KeyValueStore>(resolved.value(), std::move(defaults), auto_save, cipher_);
  // A failed read is not cached, so the next open reads the file again.
  if (auto s = store->reload(); !s) return R::fail(s.error(), s.kind());
  std::lock_guard lock(mu_);
  auto [it, inserted] = stores_.emplace(resolved.value(), store);
  return it->second;
}

std::shared_ptr<KeyValueStore> StoreComponent::find(App& app, const std::string& path) {
  auto resolved = resolve_store_path(app.data_dir(), path);
  if (!resolved) return nullptr;
  std::lock_guard lock(mu_);
  auto it = stores_.find(resolved.value());
  return it == stores_.end() ? nullptr : it->second;
}

std::uint64_t StoreComponent::rid_for(App& app, const std::shared_ptr<KeyValueStore>& store) {
  std::lock_guard lock(mu_);
  // Hand out the same id while the page still holds it; a reloaded page has a
  // fresh resource table and gets a new one.
  if (auto it = rids_.find(store.get()); it != rids_.end()) {
    if (app.resources().get<void>(it->second).get() == store.get()) return it->second;
  }
  std::uint64_t rid = app.resources().add(store);
  rids_[store.get()] = rid;
  return rid;
}

std::shared_ptr<KeyValueStore> StoreComponent::from_rid(App& app, std::uint64_t rid) {
  auto object = app.resources().get<void>(rid);
  if (!object) return nullptr;
  std::lock_guard lock(mu_);
  // The table is untyped: accept the id only if it names one of our stores.
  for (auto& [path, store] : stores_) {
    if (store.get() == object.get()) return store;
  }
  return nullptr;
}

void StoreComponent::after_change(App& app, const std::shared_ptr<KeyValueStore>& store) {
  if (!store->auto_save() || !store->claim_auto_save()) return;
  app.spawn_task([store] {
    store->release_auto_save();
    if (auto s = store->save(); !s) store_log()->error("[STORE] Automatic save failed: {}", s.error());
  });
}

CommandTable StoreComponent::make_commands() {
  using Store = std::shared_ptr<KeyValueStore>;
  using OnStore = void (*)(StoreComponent&, App&, const Store&, const InvocationPtr&);
  using OnKey = void (*)(StoreComponent&, App&, const Store&, const std::string&, const InvocationPtr&);
  // Every command but load and get_store names an open store by {rid}.
  // Null once the call is refused.
  auto store_of = [this](App& app, const InvocationPtr& call) -> Store {
    auto rid = args::u64(*call, "rid");
    if (!rid) {
      call->reject(rid.error());
      return nullptr;
    }
    auto store = from_rid(app, rid.value());
    if (!store) call->reject("Store with resource id " + std::to_string(rid.value()) + " not found");
    return store;
  };
  auto on_store = [this, store_of](OnStore run) {
    return [this, store_of, run](App& app, const InvocationPtr& call) {
      if (auto store = store_of(app, call)) run(*this, app, store, call);
    };
  };
  auto on_key = [this, store_of](OnKey run) {
    return [this, store_of, run](App& app, const InvocationPtr& call) {
      auto store = store_of(app, call);
      if (!store) return;
      auto key = args::text(*call, "key");
      if (!key) return call->reject(key.error());
      run(*this, app, store, key.value(), call);
    };
  };
  return {
      {"load", RunsOn::Main, [this](App& app, const InvocationPtr& call) { load(app, call); }},
      {"get_store", RunsOn::Main,
       [this](App& app, const InvocationPtr& call) {
         auto path = args::text(*call, "path");
         if (!path) return call->reject(path.error());
         auto store = find(app, path.value());
         call->resolve(store ? Json(rid_for(app, store)) : Json(nullptr));
       }},
      {"set", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             if (auto s = reject_missing(*call, "value"); !s) return call->reject(s.error());
             // Moved, not copied: a value may be as large as the store.
             store->set(key, call->take_arg("value"));
             self.after_change(app, store);
             call->resolve();
           })},
      {"get", RunsOn::Main,
       on_key([](StoreComponent&, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
         if (auto text = store->find_text(key)) {
           // Read by the page's process from the file where its pieces lie,
           // never copied whole here.
           const auto started = std::chrono::steady_clock::now();
           return app.send_buffer_parts(
               call->window_label(), [text] { return buffer_parts_of(*text); },
               [&app, text, call, started](std::optional<std::uint64_t> token) {
                 store_log()->debug("[STORE] Get handed over in {} ms", ms_since(started));
                 // Read by the web process meanwhile: what it read is the text
                 // only if the file is still as it was.
                 if (auto s = text->unchanged(); token && !s) return call->reject(s.error(), s.kind());
                 if (token) return call->resolve(Json::array({nullptr, true, *token}));
                 app.spawn_task([text, call] {
                   auto flat = text->flatten();
                   if (!flat) return call->reject(flat.error(), flat.kind());
                   call->resolve(Json::array({Json(std::move(flat.value())), true}));
                 });
               });
         }
         auto v = store->find(key);
         if (v && v->is_string() && v->get_ref<const std::string&>().size() >= kTextBufferBytes) {
           // A large text crosses as shared memory: [null, true, buffer token].
           return app.spawn_task([&app, v, call] {
             const auto started = std::chrono::steady_clock::now();
             const auto& text = v->get_ref<const std::string&>();
             auto bytes = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
             store_log()->debug("[STORE] Get copied {} bytes in {} ms", bytes->size(), ms_since(started));
             app.run_on_main([&app, v, call, bytes = std::move(bytes), started]() mutable {
               app.send_buffer(call->window_label(), std::move(bytes),
                               [v, call, started](std::optional<std::uint64_t> token) {
                                 store_log()->debug("[STORE] Get handed over in {} ms", ms_since(started));
                                 call->resolve(token ? Json::array({nullptr, true, *token}) : Json::array({*v, true}));
                               });
             });
           });
         }
         Json reply = Json::array();
         reply.push_back(v ? *v : Json(nullptr));
         reply.push_back(v != nullptr);
         call->resolve(std::move(reply));
       })},
      // The walk over a large text runs off the main thread; the page waits
      // for the answer before it writes the key again.
      {"splice", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             auto base_units = args::u64(*call, "baseLength");
             if (!base_units) return call->reject(base_units.error());
             const std::string invalid = args::invalid("splice", "parts", "expected [start, length] or a text");
             const Json* given = args::given(*call, "parts");
             if (!given || !given->is_array()) return call->reject(invalid);
             const auto is_count = [](const Json& n) {
               return n.is_number_unsigned() || (n.is_number_integer() && n.get<std::int64_t>() >= 0);
             };
             std::vector<SplicePart> parts;
             for (const auto& part : *given) {
               if (part.is_string()) {
                 parts.push_back({0, 0, part.get<std::string>()});
               } else if (part.is_array() && part.size() == 2 && is_count(part[0]) && is_count(part[1])) {
                 parts.push_back({part[0].get<std::uint64_t>(), part[1].get<std::uint64_t>(), std::nullopt});
               } else {
                 return call->reject(invalid);
               }
             }
             app.spawn_task([&self, &app, store, key, call, base_units = base_units.value(), parts = std::move(parts)] {
               const std::string refused = "Store value " + key + " is not the text the splice was made for";
               // A large text is spliced as pieces; a small one from a copy.
               std::shared_ptr<const TextRope> base = store->find_text(key);
               const void* expected = base.get();
               if (!base) {
                 auto value = store->find(key);
                 if (!value || !value->is_string()) return call->reject(refused);
                 base = std::make_shared<const TextRope>(value->get<std::string>());
                 expected = value.get();
               }
               const auto started = std::chrono::steady_clock::now();
               auto next = splice_rope(*base, base_units, parts);
               if (!next) return call->reject(refused);
               store_log()->debug("[STORE] Spliced {} in {} ms", key, ms_since(started));
               if (!store->replace_text(key, expected, std::move(*next))) return call->reject(refused);
               self.after_change(app, store);
               call->resolve();
             });
           })},
      {"has", RunsOn::Main,
       on_key([](StoreComponent&, App&, const Store& store, const std::string& key, const InvocationPtr& call) {
         call->resolve(store->has(key));
       })},
      {"delete", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             bool removed = store->erase(key);
             if (removed) self.after_change(app, store);
             call->resolve(removed);
           })},
      {"clear", RunsOn::Main,
       on_store([](StoreComponent& self, App& app, const Store& store, const InvocationPtr& call) {
         store->clear();
         self.after_change(app, store);
         call->resolve();
       })},
      {"reset", RunsOn::Main,
       on_store([](StoreComponent& self, App& app, const Store& store, const InvocationPtr& call) {
         store->reset();
         self.after_change(app, store);
         call->resolve();
       })},
      {"keys", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(Json(store->keys()));
       })},
      {"values", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(store->values());
       })},
      {"entries", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(store->entries());
       })},
      {"length", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(static_cast<std::uint64_t>(store->length()));
       })},
      // Disk work, and answered only once the file is in place.
      {"reload", RunsOn::Main, on_store([](StoreComponent&, App& app, const Store& store, const InvocationPtr& call) {
         app.spawn_task([store, call] { answer(call, store->reload()); });
       })},
      {"save", RunsOn::Main,
       on_store([](StoreComponent& self, App& app, const Store& store, const InvocationPtr& call) {
         std::optional<std::vector<std::string>> keys;
         if (const Json* given = args::given(*call, "keys")) {
           const Json& list = *given;
           auto invalid = [&] { call->reject(args::invalid("save", "keys", "expected an array of strings")); };
           if (!list.is_array()) return invalid();
           keys.emplace();
           for (const auto& k : list) {
             if (!k.is_string()) return invalid();
             keys->push_back(k.get<std::string>());
           }
         }
         // What the file already holds is not written again.
         app.spawn_task([&self, store, call, keys = std::move(keys)] {
           auto saved = store->save_unless_saved(keys);
           if (!saved) store_log()->error("[STORE] The page's save failed: {}", saved.error());
           else self.forget_kept_copies(*store);
           answer(call, saved);
         });
       })},
  };
}

void StoreComponent::load(App& app, const InvocationPtr& call) {
  auto path = args::text(*call, "path");
  if (!path) return call->reject(path.error());
  Json defaults = Json::object();
  bool auto_save = false;
  if (const Json* given = args::given(*call, "options")) {
    const Json& options = *given;
    auto invalid = [&](const std::string& why) { call->reject(args::invalid(*call, "options", why)); };
    if (!options.is_object()) return invalid("expected an object");
    if (options.contains("defaults") && !options["defaults"].is_null()) {
      if (!options["defaults"].is_object()) return invalid("`defaults` must be an object");
      defaults = options["defaults"];
    }
    if (options.contains("autoSave")) {
      const Json& a = options["autoSave"];
      if (a.is_boolean()) auto_save = a.get<bool>();
      else if (a.is_number()) auto_save = true;
      else if (!a.is_null()) return invalid("`autoSave` must be a boolean or a number");
    }
  }
  // Reading the file is disk work: keep it off the main thread.
  app.spawn_task([this, &app, call, p = path.value(), defaults = std::move(defaults), auto_save]() mutable {
    auto store = open(app, p, std::move(defaults), auto_save);
    if (!store) {
      // The file is left as it is; the page is told and decides what to do.
      store_log()->error("[STORE] Could not open store: {}", store.error());
      return call->reject(store.error(), store.kind());
    }
    call->resolve(rid_for(app, store.value()));
  });
}

}  // namespace fw
