/*
 * Each call reads one atomic pointer that owns nothing, so a swapped-in clock must outlive its
 * users.
 */
#include "app/host_clock.h"

#include <atomic>

namespace quillory {
namespace {
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& host_clock() {
  Clock* clock = g_clock.load();
  return clock ? *clock : system_clock();
}

void set_host_clock(Clock* clock) { g_clock.store(clock); }

}  // namespace quillory
