#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/components/store_files.h"
#include "framework/result.h"

namespace fw {

// Bytes a large text is made of: a text held in memory, or an open file whose
// bytes are read again when needed rather than kept: a store's private copy
// of its file, which no other program can open, or, where no copy could be
// made, the store file itself. One changed under it fails its reads with the
// kind "source-changed".
class TextSource {
 public:
  static std::shared_ptr<const TextSource> held(std::string bytes);
  // Takes `fd`; none when it cannot be read.
  static std::shared_ptr<const TextSource> file(int fd);
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;
  ~TextSource();

  bool in_file() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Status read(std::uint64_t offset, std::size_t length, char* out) const;
  // Fails when the file is no longer as it was read.
  Status unchanged() const;
  // A new read-only descriptor of the file, for another process to read.
  Result<int> reopen_read_only() const;
  // Appends the range to `out`, in the kernel where the bytes are in a file.
  Status write_to(int out, std::uint64_t offset, std::uint64_t length) const;

 private:
  TextSource() = default;
  std::string bytes_;
  int fd_ = -1;
  FileIdentity identity_;
};

struct TextPiece {
  std::shared_ptr<const TextSource> source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // bytes
  std::uint64_t units = 0;   // UTF-16 units, as the page counts them
  bool ascii = true;
};

// A large text value as shared, unchanged pieces: a splice shares the ranges
// it keeps instead of copying them, and a save streams the pieces.
class TextRope {
 public:
  TextRope() = default;
  explicit TextRope(std::string text);

  // Small neighbours are joined, so edits do not leave the text in crumbs.
  Status append(TextPiece piece);
  Status append(std::string text);

  const std::vector<TextPiece>& pieces() const { return pieces_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t units() const { return units_; }

  // Fails when a file its pieces lie in is no longer as it was read.
  Status unchanged() const;
  // Appends the bytes to the file `out`.
  Status write_to(int out) const;
  // The bytes in order, a bounded chunk at a time.
  Status each_chunk(const std::function<Status(std::string_view)>& take) const;
  Result<std::string> flatten() const;

 private:
  std::vector<TextPiece> pieces_;
  std::uint64_t bytes_ = 0;
  std::uint64_t units_ = 0;
};

// How many bytes from `p` on, in whole words of eight, are ASCII (with
// `printable`, 0x20 to 0x7f as well): the step of every scan of long texts.
std::size_t ascii_words(const unsigned char* p, const unsigned char* end, bool printable = false);

// The UTF-16 units of well-formed UTF-8, and whether it is all ASCII.
std::uint64_t utf16_units(std::string_view text, bool& ascii);

// One part of a spliced text: a range of the base in UTF-16 units, or a text.
struct SplicePart {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::optional<std::string> text;
};

// `parts` put together over `base`; none unless `base` is `base_units` long,
// every range lies in it on whole characters and no file of it changed.
std::optional<TextRope> splice_rope(const TextRope& base, std::uint64_t base_units,
                                    const std::vector<SplicePart>& parts);

}  // namespace fw
