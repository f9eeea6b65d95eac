/*
 * Gives the framework's clock interface a local name and declares the shared instance.
 */
#pragma once
#include "framework/clock.h"

namespace quillory {

using Clock = fw::Clock;

Clock& system_clock();

}  // namespace quillory
