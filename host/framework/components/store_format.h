#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/components/store_text.h"
#include "framework/json.h"
#include "framework/result.h"

namespace fw {

// The store file's format: one JSON object whose members are read in one pass
// (the texts decoded, the rest by the JSON parser), and written member by
// member straight into the file.

// The one bound on a store file, for reading and for saving alike, so the app
// never writes a file it would then refuse to open. It exists to refuse
// special files and runaway growth, not a user's image Notes (a 4K screenshot
// is 5-13 MB, a third more as a data URL): 1 GiB holds a hundred and more of
// them and stays well below the 2 GiB a JavaScript string can hold, which the
// page needs for its Notes as one text.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{1} << 30;

// A text value at least this large is held as pieces (see TextRope) and
// reaches the page through shared memory: the script channel takes seconds
// for what this takes a fraction of one.
inline constexpr std::size_t kTextBufferBytes = std::size_t{1} << 20;

// The top-level members named in `keys` of a store file whose values are JSON
// strings, decoded; other members are stepped over without being parsed, so a
// large store costs one read, not a JSON tree of it. Fails like
// read_regular_file; empty when the file is missing or not a JSON object.
Result<std::optional<std::map<std::string, std::string>>> read_top_level_strings(const std::filesystem::path& file,
                                                                                 const std::vector<std::string>& keys,
                                                                                 std::size_t max_bytes);

// The members of a store file's JSON object, in order (a repeated member
// keeps its first place and its last value), or why it is not one.
Result<std::vector<std::pair<std::string, Json>>> parse_store_object(std::string_view text);

struct StoreMember {
  std::string key;
  Json value;
  std::shared_ptr<const TextRope> text;  // instead of value, for a large text left in `file`
};

// A store file's members, its large texts as pieces of a private copy of it;
// none when it does not exist. Fails with the kind "unreadable" (or
// "too-large", or "source-changed" while another program writes it).
Result<std::optional<std::vector<StoreMember>>> read_store_members(const std::filesystem::path& file,
                                                                   std::size_t max_bytes);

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

// Where a saved text's piece landed in the file, and whether as it is.
struct LandedPiece {
  std::size_t offset;
  bool verbatim;
};

// A large text's pieces into the JSON text: those from a file hold no
// escapes and go as they are, the rest escaped. Where each landed, and
// whether as it is, into `landed`.
Status dump_json_text(const TextRope& text, PieceBuffer& buffer, std::ostream& out, std::vector<LandedPiece>& landed);
// A text escaped a piece at a time, straight into `out`.
void dump_json_string(const std::string& text, std::ostream& out);

}  // namespace fw
