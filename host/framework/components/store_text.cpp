/*
 * Holds large texts as ropes: lists of pieces, each a byte range of a source that is either bytes
 * in memory or an open file. Appending and splicing pass ranges around instead of copying a large
 * text, and only small neighbours are joined into new bytes. As another program can alter a file
 * meanwhile, reading or copying from it checks the file's identity before and after. Lengths are
 * kept both in bytes, for reading and writing, and in UTF-16 units, in which splice positions are
 * given.
 */
#include "framework/components/store_text.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/components/store_kinds.h"

namespace fw {
namespace {

// Pieces under this are joined with a neighbour, up to kJoinedPiece in all.
constexpr std::uint64_t kSmallPiece = 4096;
constexpr std::uint64_t kJoinedPiece = 65536;
// Bounds the buffer when a file or a rope is read in steps, and the length asked of one sendfile
// call.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

}  // namespace

std::shared_ptr<const TextSource> TextSource::held(std::string bytes) {
  std::shared_ptr<TextSource> source(new TextSource());
  source->bytes_ = std::move(bytes);
  return source;
}

// Takes over the descriptor in every case: it is closed here on failure, and otherwise by the
// destructor. Only regular files are accepted; others give null.
std::shared_ptr<const TextSource> TextSource::file(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TextSource> source(new TextSource());
  source->fd_ = fd;
  // The change time is included because a program can set the modification time back, but not this
  // one.
  source->identity_ = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return source;
}

TextSource::~TextSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Text held in memory cannot change, so only a file is checked.
Status TextSource::unchanged() const {
  if (fd_ < 0) return ok_status();
  // Written by another program (even with its size and time put back), the
  // file's bytes are no longer the text, and must not be saved as if they were.
  const auto now = FileIdentity::of(fd_);
  if (!now || *now != identity_)
    return Status::fail("the store file was changed by another program while the app held it", kStoreSourceChanged);
  return ok_status();
}

Result<int> TextSource::reopen_read_only() const {
  if (fd_ < 0) return Result<int>::fail("a text held in memory has no file");
  // Not a dup: that would share this descriptor's write access.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // Opening the /proc entry reaches the same file even if its name is gone, and gives a descriptor
  // with its own position. The caller has to close it.
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<int>::fail(std::string("cannot share the store file: ") + std::strerror(errno));
  return fd;
}

Status TextSource::read(std::uint64_t offset, std::size_t length, char* out) const {
  if (fd_ < 0) {
    // The offset is tested first so that the subtraction cannot wrap. With 10 bytes, offset 8 and
    // length 5, only 2 remain and the read fails.
    if (offset > bytes_.size() || length > bytes_.size() - offset) return "a text piece lies outside its text";
    std::memcpy(out, bytes_.data() + offset, length);
    return ok_status();
  }
  if (auto s = unchanged(); !s) return s;
  for (std::size_t got = 0; got < length;) {
    // pread leaves the descriptor's position alone, so readers sharing this source do not disturb
    // each other.
    const ssize_t n = ::pread(fd_, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // The file ended before the piece did. If its identity changed too, that error is returned,
    // since its kind tells the caller why.
    if (n == 0) {
      if (auto s = unchanged(); !s) return s;
      return "cannot read the store file again: cut short";
    }
    if (n < 0) return std::string("cannot read the store file again: ") + std::strerror(errno);
    got += static_cast<std::size_t>(n);
  }
  // A change during the read may have mixed old bytes and new.
  return unchanged();
}

namespace {

// write may take only part of the data, so the rest is offered again. A result of zero is an
// error, or the loop might never end.
Status write_all_to(int out, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(out, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("cannot write: ") + (n < 0 ? std::strerror(errno) : "no room");
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

Status TextSource::write_to(int out, std::uint64_t offset, std::uint64_t length) const {
  if (fd_ < 0) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return "a text piece lies outside its text";
    return write_all_to(out, bytes_.data() + offset, static_cast<std::size_t>(length));
  }
  if (auto s = unchanged(); !s) return s;
  // sendfile reads from and advances this variable, not the descriptor's own position. After a
  // break, the copy below goes on from the first byte not yet sent.
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(out, fd_, &at, static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // no sendfile between these two: copied below
    if (n <= 0) return std::string("cannot copy the store file: ") + (n < 0 ? std::strerror(errno) : "cut short");
    length -= static_cast<std::uint64_t>(n);
  }
  std::string chunk;
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunk));
    chunk.resize(n);
    if (auto s = read(static_cast<std::uint64_t>(at), n, chunk.data()); !s) return s;
    if (auto s = write_all_to(out, chunk.data(), n); !s) return s;
    at += static_cast<off_t>(n);
    length -= n;
  }
  // A change seen only now means the output may already hold mixed bytes, so the caller must
  // discard it on failure.
  return unchanged();
}

// Counts leading bytes in whole groups of eight that are all ASCII, or all 0x20 to 0x7F when
// `printable` is set. The count is a multiple of 8, so the caller handles the remainder, even if
// it is plain.
std::size_t ascii_words(const unsigned char* p, const unsigned char* end, bool printable) {
  const unsigned char* const from = p;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    // Subtracting 0x20 from a smaller byte borrows and sets a high bit: 0x0A becomes 0xEA. Or-ing
    // the word back in also catches bytes that were 0x80 or more to begin with.
    const std::uint64_t high = printable ? ((word - 0x2020202020202020ULL) | word) : word;
    if ((high & 0x8080808080808080ULL) != 0) break;
  }
  return static_cast<std::size_t>(p - from);
}

// Counts from lead bytes alone: a four-byte character takes a surrogate pair, two units, and any
// shorter one takes one. So the two bytes C3 A9 add 1 unit, and a character starting with F0 adds
// 2. The text is not checked for valid UTF-8.
std::uint64_t utf16_units(std::string_view text, bool& ascii) {
  std::uint64_t units = 0;
  ascii = true;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t plain = ascii_words(p, end);
    p += plain;
    units += plain;
    if (p == end) break;
    const unsigned char c = *p++;
    if (c >= 0x80) ascii = false;
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // a character, not a continuation byte
  }
  return units;
}

TextRope::TextRope(std::string text) {
  // Appending to an empty rope has no neighbour to read and join, so it cannot fail and the result
  // can be ignored.
  if (!text.empty()) (void)append(std::move(text));
}

Status TextRope::append(std::string text) {
  if (text.empty()) return ok_status();
  TextPiece piece;
  piece.length = text.size();
  // Measured before the next line moves the text away.
  piece.units = utf16_units(text, piece.ascii);
  piece.source = TextSource::held(std::move(text));
  return append(std::move(piece));
}

Status TextRope::append(TextPiece piece) {
  if (piece.length == 0) return ok_status();
  bytes_ += piece.length;
  units_ += piece.units;
  if (!pieces_.empty()) {
    TextPiece& last = pieces_.back();
    // The same file, right after: one piece.
    if (last.source == piece.source && last.offset + last.length == piece.offset) {
      last.length += piece.length;
      last.units += piece.units;
      last.ascii = last.ascii && piece.ascii;
      return ok_status();
    }
    // Keeps many small edits from leaving a long list of tiny pieces. Pieces of 3000 and 5000
    // bytes become one of 8000 held in memory; 3000 and 70000 stay apart, since joining them would
    // pass kJoinedPiece.
    if ((last.length < kSmallPiece || piece.length < kSmallPiece) && last.length + piece.length <= kJoinedPiece) {
      std::string joined(last.length + piece.length, '\0');
      if (auto s = last.source->read(last.offset, last.length, joined.data()); !s) return s;
      if (auto s = piece.source->read(piece.offset, piece.length, joined.data() + last.length); !s) return s;
      const bool ascii = last.ascii && piece.ascii;
      last.units += piece.units;
      last.ascii = ascii;
      last.offset = 0;
      last.length = joined.size();
      last.source = TextSource::held(std::move(joined));
      return ok_status();
    }
  }
  pieces_.push_back(std::move(piece));
  return ok_status();
}

Status TextRope::unchanged() const {
  const TextSource* checked = nullptr;
  for (const auto& piece : pieces_) {
    // Neighbouring pieces often share a source, so a run of them costs one check; pieces held in
    // memory need none.
    if (piece.source.get() == checked || !piece.source->in_file()) continue;
    if (auto s = piece.source->unchanged(); !s) return s;
    checked = piece.source.get();
  }
  return ok_status();
}

Status TextRope::write_to(int out) const {
  for (const auto& piece : pieces_) {
    if (auto s = piece.source->write_to(out, piece.offset, piece.length); !s) return s;
  }
  return ok_status();
}

// Chunks are cut by bytes, so one may end in the middle of a character. The view points into a
// buffer that is reused, and `take` must not keep it.
Status TextRope::each_chunk(const std::function<Status(std::string_view)>& take) const {
  std::string chunk;
  for (const auto& piece : pieces_) {
    for (std::uint64_t at = 0; at < piece.length; at += kReadChunk) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, piece.length - at));
      chunk.resize(n);
      if (auto s = piece.source->read(piece.offset + at, n, chunk.data()); !s) return s;
      if (auto s = take(chunk); !s) return s;
    }
  }
  return ok_status();
}

Result<std::string> TextRope::flatten() const {
  std::string out(bytes_, '\0');
  std::size_t at = 0;
  for (const auto& piece : pieces_) {
    // The kind is passed on with the message, so a caller can still tell a changed file from
    // another read error.
    if (auto s = piece.source->read(piece.offset, piece.length, out.data() + at); !s)
      return Result<std::string>::fail(s.error(), s.kind());
    at += piece.length;
  }
  return out;
}

namespace {

// Where `units` into `piece` falls, in bytes; none inside a character.
std::optional<std::uint64_t> byte_of(const TextPiece& piece, std::uint64_t units) {
  // In ASCII a unit is a byte, so nothing has to be read.
  if (piece.ascii) return units;
  if (units == piece.units) return piece.length;
  std::string chunk;
  std::uint64_t counted = 0;
  for (std::uint64_t at = 0; at < piece.length; at += kReadChunk) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, piece.length - at));
    chunk.resize(n);
    if (!piece.source->read(piece.offset + at, n, chunk.data())) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(chunk[i]);
      // Skipping continuation bytes before comparing puts the offset on a character's first byte.
      // In a piece of "a", a four-byte character and "b", unit 3 is byte 5, while unit 2 splits
      // the character and gives none.
      if ((c & 0xC0) == 0x80) continue;
      if (counted == units) return at + i;
      counted += c >= 0xF0 ? 2 : 1;
      if (counted > units) return std::nullopt;  // inside a four-byte character
    }
  }
  return counted == units ? std::optional<std::uint64_t>(piece.length) : std::nullopt;
}

}  // namespace

// Builds a new text from parts that are either new text or a range of `base`, and leaves `base` as
// it is. None when its length is not the one the caller assumed, its file changed or cannot be
// read, or a range leaves the text or splits a four-byte character.
std::optional<TextRope> splice_rope(const TextRope& base, std::uint64_t base_units,
                                    const std::vector<SplicePart>& parts) {
  if (base.units() != base_units || !base.unchanged()) return std::nullopt;
  const auto& pieces = base.pieces();
  // Where each piece starts, in units.
  std::vector<std::uint64_t> starts;
  starts.reserve(pieces.size() + 1);
  std::uint64_t units = 0;
  for (const auto& piece : pieces) {
    starts.push_back(units);
    units += piece.units;
  }
  starts.push_back(units);
  struct Point {
    std::size_t piece;
    std::uint64_t byte;   // into the piece
    std::uint64_t units;  // into the piece
  };
  // The piece a unit offset falls in (the one it starts, at a boundary).
  const auto locate = [&](std::uint64_t at) -> std::optional<Point> {
    // The final entry, the total, is left out of the search, so the end of the text falls in the
    // last piece. With pieces of 10 and 5 units, offset 10 is the start of the second and 15 its
    // end. For an empty rope the index wraps to the largest value, which the next line catches.
    const auto next = std::upper_bound(starts.begin(), starts.end() - 1, at);
    const auto index = static_cast<std::size_t>(next - starts.begin()) - 1;
    if (index >= pieces.size()) return Point{pieces.size(), 0, 0};
    const std::uint64_t into = at - starts[index];
    auto byte = byte_of(pieces[index], into);
    if (!byte) return std::nullopt;
    return Point{index, *byte, into};
  };
  TextRope out;
  for (const auto& part : parts) {
    if (part.text) {
      if (!out.append(*part.text)) return std::nullopt;
      continue;
    }
    if (part.start > base_units || part.length > base_units - part.start) return std::nullopt;
    auto from = locate(part.start);
    auto to = locate(part.start + part.length);
    if (!from || !to) return std::nullopt;
    for (std::size_t i = from->piece; i <= to->piece && i < pieces.size(); ++i) {
      // The copy keeps its ASCII flag. A plain range cut from a mixed piece stays marked as mixed,
      // which costs a later scan but gives the same offsets.
      TextPiece piece = pieces[i];
      const std::uint64_t byte_from = i == from->piece ? from->byte : 0;
      const std::uint64_t byte_to = i == to->piece ? to->byte : piece.length;
      const std::uint64_t units_from = i == from->piece ? from->units : 0;
      const std::uint64_t units_to = i == to->piece ? to->units : piece.units;
      piece.offset += byte_from;
      // With pieces of 10 and 5 units, a range from 8 of length 4 takes the last 2 units of the
      // first and the first 2 of the second. A range ending on a boundary yields an empty cut of
      // the next piece, which append() drops.
      piece.length = byte_to - byte_from;
      piece.units = units_to - units_from;
      if (!out.append(std::move(piece))) return std::nullopt;
    }
  }
  return out;
}

}  // namespace fw
