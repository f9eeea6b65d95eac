/*
 * Supplies the process-wide clock, backed by the monotonic steady clock, so changes to the
 * wall-clock time do not disturb measured intervals.
 */
#include "common/clock.h"

#include <thread>

namespace quillory {
namespace {
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Clock& system_clock() {
  // Never freed, so code still running during process exit keeps a valid reference.
  static Clock& clock = *new SteadyClock;
  return clock;
}

}  // namespace quillory
