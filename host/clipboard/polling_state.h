#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "framework/result.h"

namespace quillory {

inline constexpr std::uint64_t kDefaultPollingIntervalMs = 2000;
inline constexpr std::uint64_t kMinPollingIntervalMs = 500;
inline constexpr std::uint64_t kMaxPollingIntervalMs = 50000;
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

std::uint64_t clamp_polling_interval(std::uint64_t interval_ms);

// The poller's shared settings, registered with app.manage() by the setup
// hook; the poll loop and the commands share one instance. `interval_ms` sits
// behind a reader-writer lock that is marked poisoned when a writer fails
// inside it; a poisoned lock answers kPoisonedLockText.
class PollingState {
 public:
  explicit PollingState(std::uint64_t interval_ms = kDefaultPollingIntervalMs) : interval_ms_(interval_ms) {}

  fw::Result<std::uint64_t> interval_ms() const;
  fw::Status set_interval_ms(std::uint64_t interval_ms);
  // Runs `update` on the value under the write lock.
  fw::Status update_interval_ms(const std::function<void(std::uint64_t&)>& update);
  // Runs `changed` (outside the lock) after every stored interval, so a
  // waiting loop takes a new one at once. One listener; a new one replaces it.
  void on_change(std::function<void()> changed);

 private:
  std::mutex listener_mutex_;
  std::function<void()> changed_;  // guarded by listener_mutex_
  mutable std::shared_mutex lock_;
  bool poisoned_ = false;  // guarded by lock_
  std::uint64_t interval_ms_;
};

}  // namespace quillory
