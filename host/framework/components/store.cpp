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

// A failed write, with the kind the page tells the user apart: a full disk,
// or a folder or file that takes no writes.
Status write_failure(const std::string& what, int err) {
  std::string kind;
  if (err == ENOSPC || err == EDQUOT) kind = kStoreNoSpace;
  else if (err == EROFS || err == EACCES || err == EPERM) kind = kStoreReadOnly;
  return Status::fail(os_error(what, err), kind);
}

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

constexpr std::size_t kEscapePiece = std::size_t{1} << 20;
constexpr std::size_t kWritebackStep = std::size_t{8} << 20;

// Milliseconds since `from`, for the debug lines that time large stores.
long long ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

// mkdir -p with 0700 for every directory it has to create.
Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return "not a directory: " + dir.string();
  }
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto s = make_private_dirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return write_failure("cannot create " + dir.string(), errno);
  return ok_status();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failure("write failed", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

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

}  // namespace

Status write_file_atomically(const fs::path& file, std::string_view contents, mode_t mode,
                             const std::function<Status()>& before_rename) {
  return write_file_atomically(
      file, [contents](const std::function<Status(std::string_view)>& put) { return put(contents); }, mode,
      before_rename);
}

Status write_file_atomically(const fs::path& file, const ContentsWriter& contents, mode_t mode,
                             const std::function<Status()>& before_rename) {
  const fs::path dir = file.parent_path();
  if (auto s = make_private_dirs(dir); !s) return s;

  std::string tmp = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return write_failure("cannot create temporary file in " + dir.string(), errno);

  auto fail = [&](Status s) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return s;
  };
  if (::fchmod(fd, mode) != 0) return fail(write_failure("chmod failed", errno));
  const auto started = std::chrono::steady_clock::now();
  std::size_t written = 0;
  std::size_t flushing_from = 0;
  if (auto s = contents([fd, &written, &flushing_from](std::string_view piece) {
        auto put = write_all(fd, piece);
        written += piece.size();
        // The disk starts on what is written while the rest is made, so the
        // fsync below waits only for the tail.
        if (put && written - flushing_from >= kWritebackStep) {
          ::sync_file_range(fd, static_cast<off_t>(flushing_from), static_cast<off_t>(written - flushing_from),
                            SYNC_FILE_RANGE_WRITE);
          flushing_from = written;
        }
        return put;
      });
      !s)
    return fail(s);
  const auto synced_from = std::chrono::steady_clock::now();
  if (::fsync(fd) != 0) return fail(write_failure("fsync failed", errno));
  store_log()->debug("[STORE] Wrote {} bytes for {} in {} ms, fsync {} ms", written, file.filename().string(),
                     ms_since(started), ms_since(synced_from));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(write_failure("close failed", errno));
  if (before_rename) {
    if (auto s = before_rename(); !s) return fail(s);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(write_failure("cannot replace " + file.string(), errno));

  // The rename itself is durable only once the directory entry is on disk.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

namespace {

// An open regular file of at most `max_bytes` (see read_regular_file), with
// its size; none when it does not exist.
Result<std::optional<std::pair<int, std::size_t>>> open_regular_file(const fs::path& file, std::size_t max_bytes) {
  using R = Result<std::optional<std::pair<int, std::size_t>>>;
  fs::path target = file;
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0) {
    if (errno == ENOENT) return R(std::nullopt);
    return R::fail(os_error("cannot read " + file.string(), errno));
  }
  if (S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    target = fs::canonical(file, ec);
    if (ec) return R::fail("cannot read " + file.string() + ": broken symlink (" + ec.message() + ")");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return R::fail(os_error("cannot read " + file.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return R::fail(os_error("cannot read " + file.string(), err));
  }
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return R::fail("cannot read " + file.string() + ": " + why);
  };
  if (S_ISDIR(st.st_mode)) return refuse("is a directory");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return R::fail("cannot read " + file.string() + ": larger than " + std::to_string(max_bytes) + " bytes",
                   kStoreTooLarge);
  }
  return R(std::make_pair(fd, static_cast<std::size_t>(st.st_size)));
}

// A whole file mapped read-only for one pass over it, unmapped when done.
class FileMapping {
 public:
  // Sets errno and holds nothing when the file cannot be mapped.
  FileMapping(int fd, std::size_t size)
      : at_(size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0)), size_(size) {}
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() {
    if (at_ != nullptr && at_ != MAP_FAILED) ::munmap(at_, size_);
  }
  bool failed() const { return at_ == MAP_FAILED; }
  std::string_view text() const {
    return at_ == nullptr || failed() ? std::string_view() : std::string_view(static_cast<const char*>(at_), size_);
  }

 private:
  void* at_;
  std::size_t size_;
};

}  // namespace

Result<std::optional<std::string>> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  using R = Result<std::optional<std::string>>;
  auto opened = open_regular_file(file, max_bytes);
  if (!opened) return R::fail(opened.error());
  if (!opened.value()) return R(std::nullopt);
  const auto [fd, size] = *opened.value();
  std::string text(size, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The file may have grown since fstat; read past it only up to the bound.
      if (text.size() >= max_bytes + 1) break;
      text.resize(std::min<std::size_t>(max_bytes + 1, text.size() + 65536));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return R::fail(os_error("cannot read " + file.string(), err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes)
    return R::fail("cannot read " + file.string() + ": larger than " + std::to_string(max_bytes) + " bytes",
                   kStoreTooLarge);
  text.resize(got);
  return R(std::optional<std::string>(std::move(text)));
}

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
  // Mapped, not read: a store of hundreds of MB is stepped over where the
  // page cache holds it, with no copy of it made.
  auto opened = open_regular_file(file, max_bytes);
  if (!opened) return R::fail(opened.error());
  if (!opened.value()) return R(std::nullopt);
  const auto [fd, size] = *opened.value();
  const FileMapping mapping(fd, size);
  const int map_error = errno;
  ::close(fd);
  if (mapping.failed()) return R::fail(os_error("cannot read " + file.string(), map_error));
  const std::string_view text = mapping.text();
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
  auto opened = open_regular_file(file, max_bytes);
  if (!opened) {
    return R::fail("Failed to read store " + file.string() + ": " + opened.error(),
                   opened.kind() == kStoreTooLarge ? kStoreTooLarge : kStoreUnreadable);
  }
  if (!opened.value()) return R(std::nullopt);
  const auto [fd, size] = *opened.value();
  auto source = TextSource::file(fd);  // owns fd now
  if (!source) return R::fail("Failed to read store " + file.string() + ": not a regular file", kStoreUnreadable);
  // Mapped for the one pass over it, then let go: only pieces are kept.
  const FileMapping mapping(fd, size);
  if (mapping.failed()) return R::fail(os_error("Failed to read store " + file.string(), errno), kStoreUnreadable);
  const std::string_view text = mapping.text();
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

Status KeyValueStore::save(const std::optional<std::vector<std::string>>& for_keys) {
  std::lock_guard order(save_mu_);
  const auto started = std::chrono::steady_clock::now();
  Writer writer;
  Entries data;
  std::map<std::string, Json> unopened, sealed_before;
  std::uint64_t changes = 0;
  bool holds_sealed = false;
  {
    // Only the list of shared values is taken: no value is copied here.
    std::lock_guard lock(mu_);
    writer = writer_;
    changes = changes_;
    data = data_;
    if (cipher_) {
      unopened = unopened_;
      sealed_before = sealed_in_file_;
      holds_sealed = file_holds_sealed_;
    }
  }
  std::map<std::string, Json> sealed_after, opened_late;
  std::vector<std::string> held_back;
  if (cipher_) {
    // Sealed outside the lock: the first save may wait on the secret service.
    try {
      std::optional<SealKey> key;
      bool asked = false;
      Entries sealed;
      sealed.reserve(data.size());
      for (auto& entry : data) {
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
          sealed_after[entry.key] = *text;
          sealed.push_back({entry.key, std::move(text), nullptr});
        } else if (holds_sealed) {
          // Once the file holds sealed values, nothing covered goes to it in
          // the clear: it keeps what it held, and memory waits for a key.
          held_back.push_back(entry.key);
          if (auto it = sealed_before.find(entry.key); it != sealed_before.end()) {
            sealed_after[entry.key] = it->second;
            sealed.push_back({entry.key, std::make_shared<const Json>(it->second), nullptr});
          }
        } else {
          sealed.push_back(std::move(entry));
        }
      }
      data = std::move(sealed);
      // A key that arrived after the file was read opens what it sealed then.
      if (!asked && !unopened.empty()) key = cipher_->key(false);
      for (auto& [k, v] : unopened) {
        const std::string& unopened_key = k;
        if (std::any_of(data.begin(), data.end(), [&](const Entry& e) { return e.key == unopened_key; })) continue;
        if (key) {
          if (auto plain = open_sealed_text(*key, k, v.get_ref<const std::string&>())) {
            if (auto parsed = parse_json(*plain)) opened_late[k] = std::move(parsed.value());
          }
        }
        sealed_after[k] = v;
        data.push_back({k, std::make_shared<const Json>(std::move(v)), nullptr});
      }
      if (!held_back.empty())
        store_log()->warn("[STORE] Sealed values not updated in {}: no Secret Service key yet",
                          file_.filename().string());
    } catch (const std::exception& e) {
      return std::string("Failed to save store: ") + e.what();
    }
  }
  // Dumped member by member straight into the file, as one object would be.
  // Where each piece of a large text lands, and whether as it is (no escape).
  std::vector<std::vector<Landed>> landed(data.size());
  std::size_t total = 0;
  bool over_bound = false;
  Status dump_error;
  const ContentsWriter contents = [&](const std::function<Status(std::string_view)>& put) -> Status {
    PieceBuffer buffer(put, max_bytes_);
    std::ostream out(&buffer);
    for (auto& pieces : landed) pieces.clear();
    try {
      out << '{';
      bool first = true;
      for (std::size_t e = 0; e < data.size(); ++e) {
        const auto& entry = data[e];
        if (!first) out << ',';
        first = false;
        out << Json(entry.key) << ':';
        if (entry.text) {
          out << '"';
          std::string piece, chunk;
          for (const auto& part : entry.text->pieces()) {
            const std::size_t offset = buffer.total();
            bool verbatim = true;
            Status read = ok_status();
            // A piece of a file holds no escapes: it goes as it is.
            const bool raw = part.source->in_file();
            for (std::uint64_t at = 0; read && at < part.length; at += kEscapePiece) {
              const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kEscapePiece, part.length - at));
              chunk.resize(n);
              read = part.source->read(part.offset + at, n, chunk.data());
              if (!read) break;
              if (raw) {
                buffer.put_through(chunk);
                continue;
              }
              piece.clear();
              escape_json_chars(chunk, piece);
              verbatim = verbatim && piece.size() == chunk.size();
              out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
            if (!read) {
              dump_error = read;
              return dump_error.within("Failed to save store: ");
            }
            landed[e].push_back({offset, verbatim});
          }
          out << '"';
        } else if (entry.value->is_string()) {
          // A text is escaped a piece at a time, straight into the file.
          const auto& text = entry.value->get_ref<const std::string&>();
          std::string piece;
          out << '"';
          for (std::size_t at = 0; at < text.size(); at += kEscapePiece) {
            piece.clear();
            escape_json_chars(std::string_view(text).substr(at, kEscapePiece), piece);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
          }
          out << '"';
        } else {
          out << *entry.value;
        }
      }
      out << '}';
    } catch (const std::exception& e) {
      dump_error = Status::fail(e.what());
      return dump_error.within("Failed to save store: ");
    }
    out.flush();
    Status done = buffer.finish();
    total = buffer.total();
    over_bound = buffer.over_bound();
    if (over_bound) return "over the bound";
    return done;
  };
  if (auto s = writer(save_target(file_), contents); !s) {
    if (!dump_error) return dump_error.within("Failed to save store: ");
    if (over_bound) {
      return Status::fail("Failed to save store " + file_.string() + ": its " + std::to_string(total) +
                              " bytes are more than the " + std::to_string(max_bytes_) +
                              " a store may hold; the file keeps its last contents",
                          kStoreTooLarge);
    }
    return s.within("Failed to save store " + file_.string() + ": ");
  }
  store_log()->debug("[STORE] Saved {} in {} ms", file_.filename().string(), ms_since(started));
  take_texts_from_file(data, landed, total);
  {
    std::lock_guard lock(mu_);
    if (cipher_) {
      sealed_in_file_ = std::move(sealed_after);
      if (!sealed_in_file_.empty()) file_holds_sealed_ = true;
      for (auto& [k, v] : opened_late) {
        if (unopened_.erase(k) > 0) {
          if (auto it = at(k); it != data_.end()) it->value = std::make_shared<const Json>(std::move(v));
          else data_.push_back({k, std::make_shared<const Json>(std::move(v)), nullptr});
        }
      }
    }
    if (held_back.empty()) saved_changes_ = std::max(saved_changes_, changes);
  }
  std::vector<std::string> failed;
  for (const auto& k : held_back) {
    if (!for_keys || std::find(for_keys->begin(), for_keys->end(), k) != for_keys->end()) failed.push_back(k);
  }
  if (failed.empty()) return ok_status();
  std::string names;
  for (const auto& k : failed) names += (names.empty() ? "" : ", ") + k;
  return "Failed to save store " + file_.string() + ": " + names +
         " not saved, with no Secret Service key to seal it (the rest of the store was saved)";
}

Status KeyValueStore::save_if_changed() {
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_changes_) return ok_status();
  }
  return save();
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

void KeyValueStore::take_texts_from_file(const Entries& saved, const std::vector<std::vector<Landed>>& landed,
                                         std::size_t total) {
  bool any = false;
  for (const auto& entry : saved) any = any || entry.text;
  if (!any) return;
  // The file just written, unless something else has replaced it since.
  const int fd = ::open(save_target(file_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  auto source = fd >= 0 ? TextSource::file(fd) : nullptr;
  struct stat st {};
  if (!source || ::fstat(source->fd(), &st) != 0 || static_cast<std::size_t>(st.st_size) != total) return;
  for (std::size_t e = 0; e < saved.size(); ++e) {
    const auto& entry = saved[e];
    if (!entry.text || landed[e].size() != entry.text->pieces().size()) continue;
    TextRope moved;
    bool whole = true;
    for (std::size_t i = 0; whole && i < landed[e].size(); ++i) {
      TextPiece piece = entry.text->pieces()[i];
      if (landed[e][i].verbatim) {
        piece.source = source;
        piece.offset = landed[e][i].offset;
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
        const int fd = ::fcntl(piece.source->fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(os_error("cannot share the store file", errno));
        it = opened.insert(opened.end(), {piece.source.get(), fd});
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
    bool failed_write = false;
    bool kept = false;
    const auto writer = store->writer();
    const auto now = std::chrono::system_clock::now();
    store->set_writer([&, writer](const fs::path& path, const ContentsWriter& contents) {
      auto written = writer(path, contents);
      if (written) return written;
      failed_write = true;
      for (const auto& folder : kept_aside_folders(app, store->path())) {
        const fs::path aside = kept_aside_path(folder, store->path(), now);
        if (auto kept_aside = write_file_atomically(aside, contents); !kept_aside) {
          store_log()->error("[STORE] The unsaved contents of {} could not be kept in {}: {}",
                             store->path().filename().string(), folder.string(), kept_aside.error());
          continue;
        }
        store_log()->error("[STORE] The unsaved contents of {} are kept in {}", store->path().filename().string(),
                           aside.string());
        kept = true;
        break;
      }
      return written;
    });
    auto saved = store->save_if_changed();
    store->set_writer(writer);
    if (saved) continue;
    store_log()->error("[STORE] Save at exit failed: {}", saved.error());
    event.fail_exit(kExitCodeUnsaved);
    if (failed_write && !kept)
      store_log()->error("[STORE] The unsaved contents of {} are lost", store->path().filename().string());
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
      {"save", RunsOn::Main, on_store([](StoreComponent&, App& app, const Store& store, const InvocationPtr& call) {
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
         app.spawn_task([store, call, keys = std::move(keys)] { answer(call, store->save_unless_saved(keys)); });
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
