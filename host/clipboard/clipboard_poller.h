#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clipboard/bounded_read.h"
#include "clipboard/polling_state.h"
#include "common/app_threads.h"
#include "common/clock.h"
#include "framework/json.h"
#include "framework/result.h"

namespace fw {
class App;
}

namespace quillory {

inline constexpr const char* kClipboardChangedEvent = "clipboard-changed";
inline constexpr const char* kPermissionErrorEvent = "permission-error";
inline constexpr const char* kPollLoopThreadName = "quillory-clipboard-poller";
inline constexpr const char* kInvalidEventIdText = "Invalid clipboard source event id";
inline constexpr const char* kInvalidFingerprintText = "Invalid clipboard source fingerprint";
inline constexpr std::size_t kMaxAcknowledgedFingerprintBytes = 256;
inline constexpr std::uint64_t kPoisonedIntervalFallbackMs = 1000;
// While the owner is unchanged polls reuse the last complete read, but read
// in full this often anyway: a few owners change their content without
// re-owning the selection. Five minutes bounds how stale such a change can
// be while a 4K image (~150 ms of reading and hashing) costs well under
// 0.1% of a core.
inline constexpr std::chrono::milliseconds kClipboardFullReadInterval{5 * 60 * 1000};
// An owner change ends the wait between polls. The poll follows once the
// owner has been quiet this long, so a burst of changes costs one poll ...
inline constexpr std::chrono::milliseconds kOwnerChangeSettle{10};
// ... and no later than this after the first, however long the burst lasts.
inline constexpr std::chrono::milliseconds kOwnerChangeSettleMost{200};
// A poll skipped after an owner change (the clipboard busy, a read timed
// out) is tried again this soon, once per change, rather than an interval later.
inline constexpr std::chrono::milliseconds kSkippedChangeRetry{250};
// Polls an owner change brings on begin at least this long after the last
// one ended, so an owner that re-takes the clipboard every few ms costs a
// poll a quarter second at most.
inline constexpr std::chrono::milliseconds kOwnerChangePollGap{250};

// Payload of "clipboard-changed": {"eventId", "fingerprint"} in that order.
struct ClipboardSourceEvent {
  std::uint64_t event_id = 0;
  std::string fingerprint;
  fw::Json to_json() const;
};

struct ClipboardSourceAcknowledgement {
  std::uint64_t event_id = 0;
  std::string fingerprint;
  bool operator==(const ClipboardSourceAcknowledgement&) const = default;
};

// The page's newest confirmation. Stale ids are ignored; never emptied.
class ClipboardAcknowledgementStore {
 public:
  // Validates and stores; fails with the invalid-id / invalid-fingerprint texts.
  fw::Status acknowledge(std::uint64_t event_id, const std::string& fingerprint);
  std::optional<ClipboardSourceAcknowledgement> newest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ClipboardSourceAcknowledgement> newest_;
};

extern std::atomic<bool> CLIPBOARD_POLLING_STARTED;
extern std::atomic<std::uint64_t> NEXT_CLIPBOARD_SOURCE_EVENT_ID;
extern ClipboardAcknowledgementStore& ACKNOWLEDGED_CLIPBOARD_SOURCE;

// 1, 2, 3, ... saturating at the largest value; never 0.
std::uint64_t next_clipboard_source_event_id(std::atomic<std::uint64_t>& counter = NEXT_CLIPBOARD_SOURCE_EVENT_ID);
std::optional<ClipboardSourceAcknowledgement> acknowledged_clipboard_source_event();

// Per-loop delivery bookkeeping: what the page confirmed and what is pending.
class ClipboardDeliveryState {
 public:
  using IdSource = std::function<std::uint64_t()>;
  struct Send {
    std::uint64_t event_id = 0;
    bool repeat = false;
    bool operator==(const Send&) const = default;
  };

  explicit ClipboardDeliveryState(IdSource next_id = [] { return next_clipboard_source_event_id(); })
      : next_id_(std::move(next_id)) {}

  std::optional<Send> observe(const std::string& fingerprint,
                              const std::optional<ClipboardSourceAcknowledgement>& acknowledgement);

  std::string delivered_fingerprint;
  std::optional<std::string> pending_fingerprint;
  std::uint64_t pending_event_id = 0;

 private:
  IdSource next_id_;
};

// Sends "permission-error" once until a clean poll re-arms it.
struct ClipboardPermissionState {
  bool reported = false;
  bool permission_error_in_poll = false;

  static bool is_permission_like(const std::string& error);
  // Calls `send` when the failure is permission-like and not yet reported.
  void record_error(const std::string& error, const std::function<void()>& send);
};

// The loop's view of the world, so tests can run polls with fake reads.
struct ClipboardPollerDeps {
  // Bounded reads: the text, and the image part ("" when none).
  std::function<fw::Result<std::string>()> read_text;
  std::function<fw::Result<std::string>()> read_image_fingerprint;
  std::function<fw::Status(const std::string& event, fw::Json payload)> emit;
  std::function<std::optional<ClipboardSourceAcknowledgement>()> acknowledgement = acknowledged_clipboard_source_event;
  ClipboardDeliveryState::IdSource next_id = [] { return next_clipboard_source_event_id(); };
  std::shared_ptr<PollingState> polling;
  Clock* clock = &system_clock();
  // The clipboard's owner-change count (OwnerWatch::changes); empty or
  // none: every poll reads.
  std::function<std::optional<std::uint64_t>()> owner_changes;
  // Has `wake` run at every owner change; false (or empty) when owner
  // changes cannot be heard, and the loop simply polls.
  std::function<bool(std::function<void()> wake)> watch_owner;
  std::chrono::milliseconds full_read_interval = kClipboardFullReadInterval;
  // Whose stop ends the loop and its waits.
  AppThreads* threads = &app_threads();
};

class Clipboard;
class ClipboardReadGate;
// The loop's reads of a real clipboard, bounded and gated; `emit` is left
// to the caller.
ClipboardPollerDeps clipboard_poller_deps(std::shared_ptr<Clipboard> clipboard, ClipboardReadGate& gate,
                                          std::chrono::milliseconds read_timeout = kClipboardReadTimeout);

class ClipboardPollLoop {
 public:
  explicit ClipboardPollLoop(ClipboardPollerDeps deps);
  // Takes its wake-ups back, so none reaches the threads it was given.
  ~ClipboardPollLoop();
  ClipboardPollLoop(const ClipboardPollLoop&) = delete;
  ClipboardPollLoop& operator=(const ClipboardPollLoop&) = delete;

  void poll_once();
  // Waits for the next poll: the interval (a new one counts at once), or an
  // owner change and its settling. False when a stop was asked.
  bool wait_for_next_poll();
  // The interval for the next sleep; 1000 ms when the lock is poisoned.
  std::uint64_t current_polling_interval() const;
  // Polls and sleeps until the application's threads are told to stop.
  void run();

  const ClipboardDeliveryState& delivery() const { return delivery_; }
  std::uint64_t poll_count() const { return poll_count_.load(); }

 private:
  struct ReadOutcome {
    std::optional<std::string> part;
    bool failed = false;
    bool waiting_failure = false;
    bool refused = false;
  };
  ReadOutcome classify(const fw::Result<std::string>& read, bool image);
  void poll_and_deliver();
  bool sleep(std::chrono::milliseconds duration, const std::function<bool()>& woken);
  bool settle_owner_changes();

  // The outcome of the last poll that read both parts, and when it began.
  // No fingerprint: the owner's content was refused (too large), and is not
  // transferred again until the owner changes.
  struct CompleteRead {
    std::uint64_t owner_changes = 0;
    Clock::time_point at;
    std::optional<std::string> fingerprint;
  };
  struct PollRead {
    std::optional<std::string> fingerprint;
    bool refused = false;  // skipped only because the content was refused
  };
  PollRead read_fingerprint();
  // What ends a wait early; shared with the listeners, which may outlive the loop.
  struct Wake {
    std::atomic<bool> owner_changed{false};
    std::atomic<std::uint64_t> interval_changes{0};
  };
  void deliver(const std::string& fingerprint);

  ClipboardPollerDeps deps_;
  std::optional<CompleteRead> last_read_;
  ClipboardDeliveryState delivery_;
  ClipboardPermissionState permission_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::atomic<std::uint64_t> poll_count_{0};
  bool retry_soon_ = false;
  Clock::time_point polled_at_{};  // when the last poll ended
  std::optional<std::uint64_t> retried_changes_;
  bool panic_logged_ = false;
};

// The commands, called by the host's router with decoded arguments.
// The loop runs on one of app_threads() unless `start` says otherwise.
fw::Status start_clipboard_polling(fw::App& app);
fw::Status start_clipboard_polling(fw::App& app, const ThreadStarter& start);
fw::Status acknowledge_clipboard_change(fw::App& app, std::uint64_t event_id, const std::string& fingerprint);
fw::Status set_polling_interval(fw::App& app, std::uint64_t interval_ms);

// The app's PollingState, registering one with the default interval if the
// setup hook has not.
std::shared_ptr<PollingState> polling_state(fw::App& app);
// Clamps and stores; the poisoned-lock failure texts.
fw::Status set_polling_interval(PollingState& state, std::uint64_t interval_ms);

}  // namespace quillory
