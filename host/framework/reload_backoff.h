#pragma once
// When the web process dies, the page is loaded again. A process that cannot
// start at all (a broken graphics stack, a missing library) dies within
// milliseconds every time: reloading at once would spin a core and grow the log
// without end. So a few quick reloads are free, then each waits twice as long.
#include <algorithm>
#include <chrono>

namespace fw::detail {

class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that lived this long after its reload starts a fresh count.
  static constexpr std::chrono::seconds kStableAfter{60};
  static constexpr int kFreeReloads = 3;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};

  // The wait before the reload that answers a crash at `now`.
  std::chrono::milliseconds next(Clock::time_point now) {
    if (reloads_ > 0 && now - last_reload_ < kStableAfter) ++streak_;
    else streak_ = 1;
    ++reloads_;
    std::chrono::milliseconds delay{0};
    if (streak_ > kFreeReloads) {
      const int doublings = std::min(streak_ - kFreeReloads - 1, 16);
      delay = std::min(kMaxDelay, kFirstDelay * (1 << doublings));
    }
    last_reload_ = now + delay;
    return delay;
  }

 private:
  int reloads_ = 0;
  int streak_ = 0;
  Clock::time_point last_reload_{};
};

}  // namespace fw::detail
