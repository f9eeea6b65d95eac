/*
 * Keeps one polling interval behind a reader-writer lock and calls a single listener after each
 * successful update. The exclusive lock is released before that call, so the listener can read the
 * new interval.
 */
#include "clipboard/polling_state.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace quillory {

std::uint64_t clamp_polling_interval(std::uint64_t interval_ms) {
  return std::clamp(interval_ms, kMinPollingIntervalMs, kMaxPollingIntervalMs);
}

fw::Result<std::uint64_t> PollingState::interval_ms() const {
  std::shared_lock lock(lock_);
  if (poisoned_) return fw::Result<std::uint64_t>::fail(kPoisonedLockText);
  return interval_ms_;
}

fw::Status PollingState::set_interval_ms(std::uint64_t interval_ms) {
  return update_interval_ms([interval_ms](std::uint64_t& value) { value = interval_ms; });
}

fw::Status PollingState::update_interval_ms(const std::function<void(std::uint64_t&)>& update) {
  {
    std::unique_lock lock(lock_);
    if (poisoned_) return kPoisonedLockText;
    try {
      update(interval_ms_);
    } catch (...) {
      // The update may have left the value half changed; later reads and updates answer the poison
      // text.
      poisoned_ = true;
      throw;
    }
  }
  // The listener runs under this mutex, so it must not call on_change.
  std::lock_guard listener(listener_mutex_);
  if (changed_) changed_();
  return fw::ok_status();
}

void PollingState::on_change(std::function<void()> changed) {
  std::lock_guard listener(listener_mutex_);
  changed_ = std::move(changed);
}

}  // namespace quillory
