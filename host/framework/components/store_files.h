#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace fw {

// Replaces `file` so that a reader sees either the old or the new contents,
// never a mix: temporary file beside it, fsync, rename, fsync of the directory.
// Missing directories are created 0700; the file gets `mode`. `before_rename`
// runs after the data is durable and may fail the write (tests use it to stand
// in for a crash before the rename). A full disk or a folder that takes no
// writes fails with the kind "no-space" or "read-only".
Status write_file_atomically(const std::filesystem::path& file, std::string_view contents, mode_t mode = 0600,
                             const std::function<Status()>& before_rename = {});

// Contents handed over piece by piece to `put`, so that a large file is never
// held whole a second time; a failure of either ends the write.
using ContentsWriter = std::function<Status(const std::function<Status(std::string_view)>& put)>;
Status write_file_atomically(const std::filesystem::path& file, const ContentsWriter& contents, mode_t mode = 0600,
                             const std::function<Status()>& before_rename = {});

// mkdir -p with 0700 for every directory it has to create.
Status make_private_dirs(const std::filesystem::path& dir);

// All of `data` to `fd`; fails as write_failure does.
Status write_all(int fd, std::string_view data);

// A failed write of `what`, with the kind errno `err` gives it.
Status write_failure(const std::string& what, int err);

// Reads `file` only if it is a regular file of at most `max_bytes`; a FIFO,
// device or directory is refused at once, never waited on. A symlink is
// followed to its target, which must itself be regular. The value is empty
// (no error) when the file does not exist.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// What tells a file apart from one another program made or changed: an
// in-place write changes ctime even when it puts size and mtime back.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  static std::optional<FileIdentity> of(int fd);
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// An open regular file of at most `max_bytes` (see read_regular_file), with
// its identity when opened; none when it does not exist.
struct OpenedFile {
  int fd = -1;
  FileIdentity identity;
};
Result<std::optional<OpenedFile>> open_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// A file in `dir` without a name, read-write: no other program can open it,
// so what it holds stays what this process wrote. Gone once closed.
Result<int> make_private_file(const std::filesystem::path& dir);

// A private copy (make_private_file) of the open file `from`, in `dir`, as the
// file was when the copy began: a copy during which the file changed is made
// again, a few times, then fails with the kind "source-changed". Reflinked
// where the filesystem can, else copied in the kernel.
Result<int> copy_privately(int from, const std::filesystem::path& dir);

// Where a save of `file` must land: through a symlink to its target, so the
// link stays a link.
std::filesystem::path save_target(const std::filesystem::path& file);

// Removes what an interrupted save of `file` left beside it.
void remove_stale_temporaries(const std::filesystem::path& file);

// Milliseconds since `from`, for the debug lines that time large stores.
inline long long ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace fw
