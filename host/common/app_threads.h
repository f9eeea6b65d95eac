#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread_starter.h"
#include "framework/result.h"
#include "framework/threads.h"

namespace quillory {

// The threads that use the App (poller, paste, hide check, tray feedback,
// selection capture). They are joinable; once the main loop has ended,
// stop_and_join() wakes their waits and joins them, so none outlives the App.
class AppThreads {
 public:
  // Refused once a stop was asked.
  fw::Status start(const std::string& name, std::function<void()> body);
  ThreadStarter starter();

  bool stopping() const;
  // Waits on `clock`; the steady clock wakes early on a stop. False when a
  // stop was asked before or during the wait: the caller returns.
  bool sleep_for(Clock& clock, std::chrono::milliseconds duration);
  // The same, also ending once `woken` holds (checked again at each
  // notify()); a fake clock sleeps the whole duration.
  bool sleep_for(Clock& clock, std::chrono::milliseconds duration, const std::function<bool()>& woken);
  // Has sleepers check their `woken` again. Set what they check first.
  void notify();

  void stop_and_join();
  // Threads started and not yet finished.
  std::size_t running() const;
  // Accepts threads again after a stop (tests).
  void reopen();

 private:
  struct Entry {
    fw::NamedThread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void join_finished_locked();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Entry> threads_;
};

AppThreads& app_threads();

}  // namespace quillory
