#include "framework/components/store_format.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "framework/components/log.h"
#include "framework/components/store_files.h"
#include "framework/components/store_json.h"
#include "framework/components/store_kinds.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

constexpr std::size_t kEscapePiece = std::size_t{1} << 20;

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

// Runs of a text this long without an escape are left in the file, not
// copied: a data URL is one such run.
constexpr std::size_t kFileRun = 65536;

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

Status dump_json_text(const TextRope& text, PieceBuffer& buffer, std::ostream& out, std::vector<LandedPiece>& landed) {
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

void dump_json_string(const std::string& text, std::ostream& out) {
  std::string piece;
  out << '"';
  for (std::size_t at = 0; at < text.size(); at += kEscapePiece) {
    piece.clear();
    escape_json_chars(std::string_view(text).substr(at, kEscapePiece), piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  out << '"';
}

}  // namespace fw
