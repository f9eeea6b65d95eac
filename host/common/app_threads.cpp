/*
 * Runs named threads and ends them together, with one mutex guarding the list and the stop flag.
 * Starting a thread first joins those already finished, so the list doesn't grow with dead
 * entries. Stopping sets the flag, wakes sleepers and joins the rest; starts are then refused
 * until reopened.
 */
#include "common/app_threads.h"

#include <algorithm>

namespace quillory {

void AppThreads::join_finished_locked() {
  // A finished thread only has its return left, so these joins are short.
  auto done =
      std::stable_partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.finished->load(); });
  for (auto it = done; it != threads_.end(); ++it) it->thread.join();
  threads_.erase(done, threads_.end());
}

fw::Status AppThreads::start(const std::string& name, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::string("the application is shutting down");
  join_finished_locked();
  // Shared by the thread and its entry, so the flag stays valid while entries move within the
  // vector.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = fw::spawn_named_thread(name, fw::kDefaultThreadStack, [body = std::move(body), finished] {
    body();
    finished->store(true);
  });
  if (!thread) return thread.error();
  threads_.push_back({std::move(thread.value()), std::move(finished)});
  return fw::ok_status();
}

ThreadStarter AppThreads::starter() {
  return [this](const std::string& name, std::function<void()> body) { return start(name, std::move(body)); };
}

bool AppThreads::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool AppThreads::sleep_for(Clock& clock, std::chrono::milliseconds duration) {
  // Another clock never waits on wake_, so a stop shows only after the full duration.
  if (&clock != &system_clock()) {
    clock.sleep_for(duration);
    return !stopping();
  }
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, duration, [&] { return stopping_; });
}

bool AppThreads::sleep_for(Clock& clock, std::chrono::milliseconds duration, const std::function<bool()>& woken) {
  if (&clock != &system_clock()) return sleep_for(clock, duration);
  std::unique_lock lock(mutex_);
  // `woken` runs with mutex_ held: calling stopping() or notify() from it would deadlock.
  wake_.wait_for(lock, duration, [&] { return stopping_ || woken(); });
  return !stopping_;
}

void AppThreads::notify() {
  { std::lock_guard lock(mutex_); }  // a sleeper between its check and its wait sees the change
  wake_.notify_all();
}

void AppThreads::stop_and_join() {
  std::vector<Entry> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out so the joins run unlocked: a thread on its way out may still need mutex_ in
    // stopping() or sleep_for().
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& entry : threads) entry.thread.join();
}

std::size_t AppThreads::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.finished->load(); }));
}

void AppThreads::reopen() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

AppThreads& app_threads() {
  // Never destroyed, so threads still running at process exit keep a valid mutex.
  static AppThreads& threads = *new AppThreads;
  return threads;
}

}  // namespace quillory
