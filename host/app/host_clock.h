#pragma once
// The monotonic time source behind the host's intervals (the recent-show
// rule, the shortcut debounce, the hide check), swappable in tests.
#include "common/clock.h"

namespace quillory {

Clock& host_clock();
// Null restores the steady clock.
void set_host_clock(Clock* clock);

}  // namespace quillory
