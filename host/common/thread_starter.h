#pragma once
#include <functional>
#include <string>

#include "framework/result.h"
#include "framework/threads.h"

namespace quillory {

// Starts a named thread; fails with the system's error text. A seam so tests
// can count starts or make them fail.
using ThreadStarter = std::function<fw::Status(const std::string& name, std::function<void()> body)>;

// Detached: for threads that hold only what they share (never the App), such
// as a clipboard read that may answer late.
ThreadStarter default_thread_starter();

}  // namespace quillory
