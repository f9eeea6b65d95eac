#include "clipboard/png_codec.h"

#include <spng.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "clipboard/fingerprint.h"

namespace quillory {
namespace {

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

// Ancillary chunks are never needed; cap what the decoder may buffer for them.
constexpr std::size_t kMaxChunkBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxChunkCacheBytes = 64 * 1024 * 1024;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::string spng_message(int code) { return spng_strerror(code); }

std::uint32_t be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | std::uint32_t{at[3]};
}

// The decoder stops at the last row: the CRC of the data chunk it ends in is
// never read, and zlib's own checksum is skipped for speed (110 ms of an
// 8000x8000 decode). Every complete IDAT chunk's CRC is checked here instead,
// so changed bytes are refused whichever chunk they are in. A chunk cut short
// by the end of the file is left to the decoder, as before.
bool image_data_crcs_match(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return true;
  for (std::size_t at = sizeof kSignature; size - at >= 12;) {
    const std::size_t length = be32(data + at);
    if (length > size - at - 12) break;
    const std::uint8_t* type = data + at + 4;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      const auto crc = crc32_z(0, type, 4 + length);
      if (crc != be32(type + 4 + length)) return false;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + length;
  }
  return true;
}

// Room for `size` bytes of pixels, zeroed. Large buffers are their own
// mappings (the app keeps glibc's mmap threshold at 1 MB); in 2 MB pages their
// first touch costs a sixth of what 4 KB pages do (256 MB: ~50 vs ~310 ms).
void make_pixel_room(std::vector<std::uint8_t>& rgba, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  rgba.reserve(size);
  if (size >= 4 * kHugePage) {
    const auto begin = reinterpret_cast<std::uintptr_t>(rgba.data());
    const auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const auto last = (begin + size) & ~(kHugePage - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  rgba.resize(size);
}

// SHA-256 of an image's rows on a second thread while the decoder writes the
// next ones: the digest is ready about when the last row is.
class RowHasher {
 public:
  RowHasher(const std::uint8_t* pixels, std::size_t row_bytes, std::uint32_t rows)
      : pixels_(pixels),
        row_bytes_(row_bytes),
        rows_(rows),
        // Woken about once a MB: a wake-up a row would cost more than the hashing.
        step_(static_cast<std::uint32_t>(std::max<std::size_t>(1, (1 << 20) / row_bytes))),
        thread_([this] { run(); }) {}

  ~RowHasher() {
    if (thread_.joinable()) {
      abandoned_.store(true);
      publish(rows_);
      thread_.join();
    }
  }

  // Rows [0, rows) are final.
  void rows_done(std::uint32_t rows) {
    if (rows == rows_ || rows - published_ >= step_) publish(rows);
  }

  // The digest of all rows (after rows_done of every row); empty where hashing failed.
  std::string finish() {
    thread_.join();
    return std::move(digest_);
  }

 private:
  void publish(std::uint32_t rows) {
    published_ = rows;
    ready_.store(rows, std::memory_order_release);
    ready_.notify_one();
  }

  void run() {
    try {
      Sha256 sha;
      for (std::uint32_t hashed = 0; hashed < rows_;) {
        const auto ready = ready_.load(std::memory_order_acquire);
        if (abandoned_.load()) return;
        if (ready == hashed) {
          ready_.wait(hashed, std::memory_order_acquire);
          continue;
        }
        sha.update(pixels_ + std::size_t{hashed} * row_bytes_, std::size_t{ready - hashed} * row_bytes_);
        hashed = ready;
      }
      digest_ = sha.hex();
    } catch (const std::exception&) {
      // Left empty: the caller hashes the pixels itself.
    }
  }

  const std::uint8_t* pixels_;
  const std::size_t row_bytes_;
  const std::uint32_t rows_;
  const std::uint32_t step_;
  std::uint32_t published_ = 0;  // decoder's thread only
  std::atomic<std::uint32_t> ready_{0};
  std::atomic<bool> abandoned_{false};
  std::string digest_;
  std::thread thread_;  // last: starts once the rest is set
};

constexpr const char* kChecksumMismatch = "the image data does not match its checksum";

Ctx new_decoder() {
  Ctx ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return ctx;
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
  spng_set_image_limits(ctx.get(), kMaxImageSide, kMaxImageSide);
  return ctx;
}

// The decode of a context whose input is set; the image data's CRCs are the caller's.
fw::Result<ClipboardImage> decode_with(spng_ctx* ctx, PixelDigest digest) {
  using R = fw::Result<ClipboardImage>;
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr)) return R::fail(spng_message(rc));
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kMaxImageSide || ihdr.height > kMaxImageSide) {
    return R::fail("image dimensions exceed the supported size");
  }
  std::size_t out_size = 0;
  if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &out_size)) return R::fail(spng_message(rc));
  const std::uint64_t expected = std::uint64_t{ihdr.width} * ihdr.height * 4;
  if (out_size != expected) return R::fail("unexpected decoded image size");
  ClipboardImage image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  make_pixel_room(image.rgba, out_size);
  if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return R::fail(spng_message(rc));
  }
  const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
  // An interlaced image's rows are final only after its last pass: hashed after.
  std::optional<RowHasher> hasher;
  if (digest == PixelDigest::Sha256 && ihdr.interlace_method == SPNG_INTERLACE_NONE) {
    try {
      hasher.emplace(image.rgba.data(), row_bytes, ihdr.height);
    } catch (const std::system_error&) {
      // No second thread: hashed after the decode.
    }
  }
  int rc = 0;
  do {
    spng_row_info row{};
    rc = spng_get_row_info(ctx, &row);
    if (rc != 0) break;
    rc = spng_decode_row(ctx, image.rgba.data() + std::size_t{row.row_num} * row_bytes, row_bytes);
    if (hasher && (rc == 0 || rc == SPNG_EOI)) hasher->rows_done(row.row_num + 1);
  } while (rc == 0);
  if (rc != SPNG_EOI) return R::fail(spng_message(rc));
  if (hasher) {
    image.rgba_sha256 = hasher->finish();
  } else if (digest == PixelDigest::Sha256) {
    try {
      image.rgba_sha256 = sha256_hex(image.rgba.data(), image.rgba.size());
    } catch (const std::exception&) {
    }
  }
  return image;
}

}  // namespace

fw::Result<ClipboardImage> decode_png(const std::uint8_t* data, std::size_t size, PixelDigest digest) {
  using R = fw::Result<ClipboardImage>;
  if (!image_data_crcs_match(data, size)) return R::fail(kChecksumMismatch);
  Ctx ctx = new_decoder();
  if (!ctx) return R::fail("out of memory");
  if (int rc = spng_set_png_buffer(ctx.get(), data, size)) return R::fail(spng_message(rc));
  return decode_with(ctx.get(), digest);
}

PngStreamDecoder::~PngStreamDecoder() {
  if (!decoder_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  arrived_.notify_one();
  decoder_.join();
}

void PngStreamDecoder::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!fed_) {
    fed_ = true;
    try {
      decoder_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return;  // no second thread: finish decodes the whole file
    }
  }
  if (!decoder_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    if (decoder_done_) return;  // failed early: the rest is not needed
    pieces_.emplace_back(bytes);
  }
  arrived_.notify_one();
}

fw::Result<ClipboardImage> PngStreamDecoder::finish(const std::uint8_t* data, std::size_t size) {
  using R = fw::Result<ClipboardImage>;
  if (!decoder_.joinable()) return decode_png(data, size, digest_);
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  arrived_.notify_one();
  // Checked while the last rows decode: the decoder never reads the last chunk's CRC.
  const bool crcs_match = image_data_crcs_match(data, size);
  decoder_.join();
  if (!crcs_match) return R::fail(kChecksumMismatch);
  if (!result_) return R::fail("the image could not be decoded");
  return std::move(*result_);
}

void PngStreamDecoder::run() {
  using R = fw::Result<ClipboardImage>;
  try {
    Ctx ctx = new_decoder();
    if (!ctx) {
      result_ = R::fail("out of memory");
    } else {
      auto read = [](spng_ctx*, void* self, void* out, std::size_t length) {
        return static_cast<PngStreamDecoder*>(self)->read(static_cast<std::uint8_t*>(out), length);
      };
      if (int rc = spng_set_png_stream(ctx.get(), read, this)) result_ = R::fail(spng_message(rc));
      else result_ = decode_with(ctx.get(), digest_);
    }
  } catch (const std::exception& e) {
    result_ = R::fail(e.what());
  } catch (...) {
    result_ = R::fail("the image could not be decoded");
  }
  std::lock_guard lock(mu_);
  decoder_done_ = true;
  pieces_.clear();
}

// Waits for the feeder; the transfer that feeds it has its own deadlines and
// ends in finish or the destructor either way.
int PngStreamDecoder::read(std::uint8_t* out, std::size_t length) {
  std::unique_lock lock(mu_);
  while (length > 0) {
    arrived_.wait(lock, [this] { return abandoned_ || ended_ || !pieces_.empty(); });
    if (abandoned_) return SPNG_IO_ERROR;
    if (pieces_.empty()) return SPNG_IO_EOF;
    const std::string& piece = pieces_.front();
    const std::size_t n = std::min(length, piece.size() - taken_);
    out = std::copy_n(reinterpret_cast<const std::uint8_t*>(piece.data()) + taken_, n, out);
    length -= n;
    taken_ += n;
    if (taken_ == piece.size()) {
      pieces_.pop_front();
      taken_ = 0;
    }
  }
  return 0;
}

std::optional<std::vector<std::uint8_t>> png_of_same_pixels(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return std::nullopt;
  std::vector<std::uint8_t> out(data, data + sizeof kSignature);
  out.reserve(size);
  bool header = false;
  for (std::size_t at = sizeof kSignature;;) {
    if (size - at < 12) return std::nullopt;  // length, type and CRC at least
    const std::size_t length = be32(data + at);
    if (length > size - at - 12) return std::nullopt;
    const char type[5] = {static_cast<char>(data[at + 4]), static_cast<char>(data[at + 5]),
                          static_cast<char>(data[at + 6]), static_cast<char>(data[at + 7]), 0};
    const std::string_view name(type, 4);
    const std::size_t end = at + 12 + length;
    if (!header) {
      // Bit depth above 8 decodes to rounded bytes, and decoders round alike only by chance.
      if (name != "IHDR" || length != 13 || data[at + 8 + 8] > 8) return std::nullopt;
      header = true;
    }
    const bool critical = (type[0] & 0x20) == 0;
    if (name == "IHDR" || name == "PLTE" || name == "tRNS" || name == "IDAT" || name == "IEND") {
      out.insert(out.end(), data + at, data + end);
    } else if (critical) {
      return std::nullopt;  // a chunk this decoder would not have understood either
    }
    if (name == "IEND") return out;
    at = end;
  }
}

fw::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba, std::size_t size, std::uint32_t width,
                                                 std::uint32_t height) {
  using R = fw::Result<std::vector<std::uint8_t>>;
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || size != expected) {
    return R::fail("image data does not match its dimensions");
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return R::fail("out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Speed first, size close behind: on a 4K screenshot one "up" filter for
  // every row encodes in a quarter of the time of choosing per row, and level 2
  // is a third the size of level 1 in the same time; on photos all are alike.
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 2);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return R::fail(spng_message(rc));
  if (int rc = spng_encode_image(ctx.get(), rgba, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return R::fail(spng_message(rc));
  }
  std::size_t len = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &len, &error);
  if (!buffer) return R::fail(spng_message(error));
  std::vector<std::uint8_t> png(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + len);
  std::free(buffer);
  return png;
}

}  // namespace quillory
