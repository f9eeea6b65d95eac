#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "clipboard/backend.h"
#include "common/clock.h"
#include "framework/result.h"

namespace quillory {

inline constexpr const char* kClipboardBusyText = "clipboard is busy with another operation";
inline constexpr const char* kClipboardShutdownText = "clipboard is unavailable during shutdown";

inline constexpr std::chrono::milliseconds kClipboardLockWait{100};
inline constexpr std::chrono::milliseconds kClipboardShutdownLockWait{250};
inline constexpr std::chrono::milliseconds kClipboardLockRetryStep{5};

// Who a read is for. A poll's or the page's read of someone else's clipboard
// gives way to a write the user asked for: the write abandons it instead of
// waiting. The page's read then fails as busy, as one that lost the lock does.
enum class ReadKind { Asked, Poll, Page };

// The opened platform clipboard: the handle behind one busy lock, with a
// poisoned mark for a holder that ended by an exception.
struct ClipboardState {
  std::mutex mutex;
  bool poisoned = false;                     // guarded by mutex
  std::unique_ptr<ClipboardBackend> handle;  // guarded by mutex
  std::atomic<bool> shutting_down{false};
  // Lives as long as the component, so it is asked without the busy lock.
  std::shared_ptr<OwnerWatch> watch;
  std::shared_ptr<ReadInterrupt> interrupt = std::make_shared<ReadInterrupt>();
  std::mutex yield_mutex;
  bool holder_yields = false;  // guarded by yield_mutex: a read that gives way holds the lock
};

// The host's only path to the clipboard. Either opened (a ClipboardState) or
// holding the opening error for the life of the process.
class Clipboard {
 public:
  using Opened = fw::Result<std::unique_ptr<ClipboardBackend>>;

  explicit Clipboard(Opened opened, Clock& clock = system_clock());

  fw::Result<std::string> read_text(ReadKind kind = ReadKind::Asked);
  fw::Result<ClipboardImage> read_image(ReadKind kind = ReadKind::Asked);
  // read_image reduced to its fingerprint part, under the same lock.
  fw::Result<std::string> read_image_fingerprint(ReadKind kind = ReadKind::Asked);
  // The owner watch's count, without the busy lock; none without a watch.
  fw::Result<std::optional<std::uint64_t>> owner_changes();
  // Has `wake` run after every owner change; false without a watch.
  bool on_owner_change(std::function<void()> wake);
  fw::Status write_text(const std::string& text);
  fw::Status write_html(const std::string& html, const std::optional<std::string>& alt_text);
  fw::Status write_image(const ClipboardImage& image);
  fw::Status clear();

  // Exit clean-up: refuse new operations, then close the handle if the lock
  // comes free within 250 ms.
  void shutdown();

  bool is_open() const { return std::holds_alternative<std::unique_ptr<ClipboardState>>(clipboard_); }

 private:
  enum class OpKind { Read, PollRead, PageRead, Write };
  static OpKind read_kind(ReadKind kind);
  template <class T>
  fw::Result<T> run(const std::function<fw::Result<T>(ClipboardBackend&)>& op, OpKind kind = OpKind::Read);
  fw::Status run_status(const std::function<fw::Status(ClipboardBackend&)>& op);

  Clock& clock_;
  std::variant<std::unique_ptr<ClipboardState>, std::string> clipboard_;
};

}  // namespace quillory
