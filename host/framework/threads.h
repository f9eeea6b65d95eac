#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "framework/result.h"

namespace fw {

// A joinable thread with a chosen name and stack size. Linux limits thread
// names to 15 bytes: the OS name is truncated, the full name stays in logs.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread();  // detaches if still joinable

  const std::string& name() const;
  bool joinable() const;
  void join();
  void detach();

 private:
  friend Result<NamedThread> spawn_named_thread(std::string, std::size_t, std::function<void()>);
  struct State;
  std::unique_ptr<State> state_;
};

constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

Result<NamedThread> spawn_named_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// The name of the calling thread as given to spawn_named_thread ("" otherwise).
const std::string& current_thread_name();

}  // namespace fw
