#pragma once
#include <functional>
#include <string>

#include "framework/result.h"

namespace quillory {

// Starts a detached, named thread; fails with the system's error text. A seam
// so tests can count starts or make them fail.
using ThreadStarter = std::function<fw::Status(const std::string& name, std::function<void()> body)>;

ThreadStarter default_thread_starter();

}  // namespace quillory
