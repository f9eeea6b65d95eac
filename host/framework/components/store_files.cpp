/*
 * Reads, copies and replaces the store's files on disk through POSIX calls, so that a reader finds
 * either the old contents or the new ones. A write goes to a temporary file beside the target, is
 * synced and then renamed over it; leftovers of interrupted writes are found again by their name
 * pattern. Reads go through a descriptor that was checked after opening, up to a size bound. A
 * private copy is accepted only when the source's identity is the same before and after copying.
 * Failures carry a kind where callers have to tell them apart: no space, read-only, too large, or
 * source changed.
 */
#include "framework/components/store_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "framework/components/log.h"
#include "framework/components/store_kinds.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::shared_ptr<spdlog::logger> files_log() { return fw::log::logger("fw"); }

// 8 MiB: how much of a save is written before the disk is told to start on it.
constexpr std::size_t kWritebackStep = std::size_t{8} << 20;
constexpr std::size_t kCopyChunk = std::size_t{8} << 20;
// A file that keeps changing while it is copied is given up on after this
// many copies: another program is writing it right now.
constexpr int kCopyAttempts = 3;

// Compares the nanoseconds too, so two writes within the same second can still be told apart.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// `size` bytes of `from` into `to`, both at their start: in the kernel where
// it can, else through a buffer.
Status copy_contents(int from, int to, off_t size) {
  // A clone shares the source's blocks and takes the whole file, whatever `size` says;
  // copy_privately's second identity check notices a file that grew in between. Any failure here
  // just leads to copying the bytes.
  if (::ioctl(to, FICLONE, from) == 0) return ok_status();
  // The source is read at explicit offsets, here and with pread below, so the position of `from`
  // never moves.
  off_t in = 0;
  off_t out = 0;
  while (in < size) {
    const ssize_t n =
        ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(std::min<off_t>(size - in, kCopyChunk)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) return write_failure("cannot copy the store file", errno);
    // Zero bytes before `size` is reached means the source shrank. This kind is what makes
    // copy_privately try again instead of giving up.
    if (n == 0) return Status::fail("the store file was cut short while it was copied", kStoreSourceChanged);
  }
  std::string chunk;
  while (in < size) {
    chunk.resize(static_cast<std::size_t>(std::min<off_t>(size - in, kCopyChunk)));
    const ssize_t n = ::pread(from, chunk.data(), chunk.size(), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fail(os_error("cannot read the store file", errno));
    if (n == 0) return Status::fail("the store file was cut short while it was copied", kStoreSourceChanged);
    // pread may return less than was asked for; without this cut the unread rest of the buffer
    // would be written too.
    chunk.resize(static_cast<std::size_t>(n));
    if (auto s = write_all(to, chunk); !s) return s;
    in += n;
  }
  return ok_status();
}

}  // namespace

// write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. On failure, part of the data may already be in the file.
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

// Sorts an errno value into the kinds callers act on: a full disk or quota, or a place that takes
// no writes. Any other error gets an empty kind.
Status write_failure(const std::string& what, int err) {
  std::string kind;
  if (err == ENOSPC || err == EDQUOT) kind = kStoreNoSpace;
  else if (err == EROFS || err == EACCES || err == EPERM) kind = kStoreReadOnly;
  return Status::fail(os_error(what, err), kind);
}

// Creates missing parents first: with only /a present, /a/b/c makes /a/b and then /a/b/c, each
// with mode 0700. Directories that already exist keep their mode, and an empty path stands for the
// current directory.
Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return "not a directory: " + dir.string();
  }
  // The root is its own parent, which ends the recursion.
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto s = make_private_dirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return write_failure("cannot create " + dir.string(), errno);
  return ok_status();
}

Status write_file_atomically(const fs::path& file, std::string_view contents, mode_t mode,
                             const std::function<Status()>& before_rename) {
  return write_file_atomically(
      file, [contents](const std::function<Status(std::string_view)>& put) { return put(contents); }, mode,
      before_rename);
}

// Until the rename, every failure removes the temporary file and leaves the old file as it was.
// `contents` may call its sink many times; each piece is appended in order.
Status write_file_atomically(const fs::path& file, const ContentsWriter& contents, mode_t mode,
                             const std::function<Status()>& before_rename) {
  const fs::path dir = file.parent_path();
  if (auto s = make_private_dirs(dir); !s) return s;

  // In the target's own directory, since rename cannot cross filesystems. remove_stale_temporaries
  // relies on this exact pattern, so the two must change together.
  std::string tmp = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return write_failure("cannot create temporary file in " + dir.string(), errno);

  auto fail = [&](Status s) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return s;
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask being
  // applied.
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
          // With pieces of 3 MiB, the totals 3 and 6 start nothing; 9 starts the range from 0 to
          // 9, and the next range begins at 9.
          flushing_from = written;
        }
        return put;
      });
      !s)
    return fail(s);
  const auto synced_from = std::chrono::steady_clock::now();
  // Has to come before the rename: otherwise a crash could leave the store's name on contents that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(write_failure("fsync failed", errno));
  files_log()->debug("[STORE] Wrote {} bytes for {} in {} ms, fsync {} ms", written, file.filename().string(),
                     ms_since(started), ms_since(synced_from));
  int rc = ::close(fd);
  // Keeps `fail` from closing the descriptor a second time, when its number may already belong to
  // another file.
  fd = -1;
  if (rc != 0) return fail(write_failure("close failed", errno));
  // Runs when the new contents are complete and synced but the old file is still in place; a
  // failure here keeps the old file.
  if (before_rename) {
    if (auto s = before_rename(); !s) return fail(s);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(write_failure("cannot replace " + file.string(), errno));

  // The rename itself is durable only once the directory entry is on disk.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so trouble with the directory does not fail the save.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

std::optional<FileIdentity> FileIdentity::of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The change time is compared as well because a program can set the modification time back, but
// not this one.
bool FileIdentity::operator==(const FileIdentity& other) const {
  return dev == other.dev && ino == other.ino && size == other.size && same_time(mtime, other.mtime) &&
         same_time(ctime, other.ctime);
}

// A missing file is a success holding nothing; a link whose target is missing is a failure. On
// success the caller owns the descriptor and must close it.
Result<std::optional<OpenedFile>> open_regular_file(const fs::path& file, std::size_t max_bytes) {
  using R = Result<std::optional<OpenedFile>>;
  fs::path target = file;
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0) {
    if (errno == ENOENT) return R(std::nullopt);
    return R::fail(os_error("cannot read " + file.string(), errno));
  }
  if (S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    // The link is resolved beforehand because O_NOFOLLOW refuses to open one as the last part of
    // the path.
    target = fs::canonical(file, ec);
    if (ec) return R::fail("cannot read " + file.string() + ": broken symlink (" + ec.message() + ")");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return R::fail(os_error("cannot read " + file.string(), errno));
  // The checks below use the opened descriptor, not the earlier lstat, since the path may have
  // come to name something else in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return R::fail(os_error("cannot read " + file.string(), err));
  }
  auto refuse = [&](const std::string& why, const char* kind = "") {
    ::close(fd);
    return R::fail("cannot read " + file.string() + ": " + why, kind);
  };
  if (S_ISDIR(st.st_mode)) return refuse("is a directory");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // A file of exactly `max_bytes` is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return refuse("larger than " + std::to_string(max_bytes) + " bytes", kStoreTooLarge);
  return R(OpenedFile{fd, FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}});
}

Result<std::optional<std::string>> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  using R = Result<std::optional<std::string>>;
  auto opened = open_regular_file(file, max_bytes);
  if (!opened) return R::fail(opened.error(), opened.kind());
  if (!opened.value()) return R(std::nullopt);
  const int fd = opened.value()->fd;
  std::string text(static_cast<std::size_t>(opened.value()->identity.size), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The file may have grown since fstat; read past it only up to the bound.
      if (text.size() >= max_bytes + 1) break;
      // For a 100-byte file and a bound of 1000, the buffer grows to 1001 once full, the next read
      // returns 0, and the text is cut back to 100. The one byte beyond the bound is what shows
      // that a file has outgrown it.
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

// The file has no name, so its space is freed when the last descriptor to it closes. The caller
// owns the returned descriptor, which can be both read and written.
Result<int> make_private_file(const fs::path& dir) {
  const std::string where = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors mean that unnamed files are not supported here; kernels that do not know the flag
  // report EISDIR. Others, such as a full disk, would hit the named file too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    auto s = write_failure("cannot make a private file in " + where, errno);
    return Result<int>::fail(s.error(), s.kind());
  }
  // A filesystem without unnamed files: a named one, unlinked at once.
  std::string name = where + "/.fw-private-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    auto s = write_failure("cannot make a private file in " + where, errno);
    return Result<int>::fail(s.error(), s.kind());
  }
  ::unlink(name.c_str());
  return fd;
}

// `from` stays open and remains the caller's; the returned descriptor is a new one that the caller
// must close.
Result<int> copy_privately(int from, const fs::path& dir) {
  Status last = Status::fail("the store file kept changing while it was copied", kStoreSourceChanged);
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    const auto before = FileIdentity::of(from);
    if (!before) return Result<int>::fail(os_error("cannot read the store file", errno));
    auto made = make_private_file(dir);
    if (!made) return made;
    const int to = made.value();
    last = copy_contents(from, to, before->size);
    const auto after = FileIdentity::of(from);
    // A copy that succeeded is still dropped when the source changed meanwhile, since it could mix
    // old and new contents.
    if (last && after && *after == *before) return to;
    ::close(to);
    // A copy cut short by the file changing is made again; any other failure is final.
    if (!last && last.kind() != kStoreSourceChanged) return Result<int>::fail(last.error(), last.kind());
    last = Status::fail("the store file kept changing while it was copied", kStoreSourceChanged);
    files_log()->debug("[STORE] The store file changed while it was copied; copying again");
  }
  return Result<int>::fail(last.error(), last.kind());
}

// Renaming onto a symlink would replace the link itself, so a save has to aim at the file behind
// it. Anything that is not a link, or cannot be resolved, comes back as given.
fs::path save_target(const fs::path& file) {
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return file;
  std::error_code ec;
  // weakly_canonical: a link to a file not yet created still saves through.
  fs::path target = fs::weakly_canonical(file, ec);
  return ec ? file : target;
}

// Must not run while a save of the same file is under way: its temporary file matches too, and the
// save's rename would then fail.
void remove_stale_temporaries(const fs::path& file) {
  const fs::path dir = file.parent_path();
  const std::string prefix = "." + file.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 6 is the length of mkostemp's random ending: for "a.json" the prefix has 12 characters,
    // so only names of 18 are considered.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm))
      files_log()->info("[STORE] Removed a temporary file left by an interrupted save: {}", name);
  }
}

}  // namespace fw
