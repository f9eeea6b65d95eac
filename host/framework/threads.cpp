/*
 * Starts threads with a chosen name and stack size, and runs two job queues on them. Both pools
 * keep their queue, flags and counters in a mutex-guarded block that their threads co-own: submit
 * queues a job under the lock, and a thread takes it out and runs it unlocked. One pool starts its
 * threads up front, the other adds one when queued jobs outnumber idle threads. Both destructors
 * drop the jobs not yet begun and join the threads after the running ones end.
 */
#include "framework/threads.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "framework/app_impl.h"
#include "framework/components/log.h"

namespace fw {
namespace {

thread_local std::string t_thread_name;

constexpr std::size_t kOsThreadNameMax = 15;  // Linux: 16 bytes with the NUL

// Cuts at 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(const std::string& full) {
  if (full.size() <= kOsThreadNameMax) return full;
  // full[end] is the first byte cut off; a continuation byte there means the cut splits a
  // character. With a 3-byte character in bytes 14 to 16, end moves from 15 to 14 and the whole
  // character goes.
  std::size_t end = kOsThreadNameMax;
  while (end > 0 && (static_cast<unsigned char>(full[end]) & 0xC0) == 0x80) --end;
  return full.substr(0, end);
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* p) {
  std::unique_ptr<Start> start(static_cast<Start*>(p));
  t_thread_name = start->name;
  pthread_setname_np(pthread_self(), os_thread_name(start->name).c_str());
  // Moved to a local so that the start block is freed before a possibly long run; the captures die
  // when this function returns, before a join can.
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

struct NamedThread::State {
  pthread_t handle{};
  std::string name;
  bool joinable = false;
};

// Defaulted here because State is incomplete in the header. The moved-from object has no state, so
// it is not joinable.
NamedThread::NamedThread(NamedThread&&) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Dropping the state alone would lose the handle of a thread that nobody joined or detached.
    if (joinable()) detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable()) detach();
}

const std::string& NamedThread::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

bool NamedThread::joinable() const { return state_ && state_->joinable; }

void NamedThread::join() {
  if (!joinable()) return;
  pthread_join(state_->handle, nullptr);
  state_->joinable = false;
}

void NamedThread::detach() {
  if (!joinable()) return;
  pthread_detach(state_->handle);
  state_->joinable = false;
}

Result<NamedThread> spawn_named_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Result<NamedThread>::fail(std::strerror(rc));
  if (stack_bytes > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return Result<NamedThread>::fail(std::strerror(rc));
    }
  }
  auto* start = new Start{name, std::move(body)};
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was made to take ownership of the start block, so it is freed here.
    delete start;
    return Result<NamedThread>::fail(std::strerror(rc));
  }
  NamedThread t;
  t.state_ = std::make_unique<NamedThread::State>();
  t.state_->handle = handle;
  t.state_->name = std::move(name);
  t.state_->joinable = true;
  return Result<NamedThread>(std::move(t));
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace fw

namespace fw::detail {
namespace {

std::shared_ptr<spdlog::logger> pool_log() { return fw::log::logger("fw"); }

}  // namespace

// ---- worker pool ---------------------------------------------------------

WorkerPool::WorkerPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto shared = shared_;
    auto t = spawn_named_thread("fw-worker-" + std::to_string(i + 1), kDefaultThreadStack, [shared] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(shared->mu);
          // stopping is tested before the queue, so a stopping thread leaves without taking
          // another job.
          shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
          if (shared->stopping) {
            --shared->running;
            shared->done_cv.notify_all();
            g_main_context_wakeup(nullptr);
            return;
          }
          job = std::move(shared->queue.front());
          shared->queue.pop_front();
        }
        try {
          job();
        } catch (const std::exception& e) {
          pool_log()->error("task failed: {}", e.what());
        } catch (...) {
          pool_log()->error("task failed with an unknown exception");
        }
        job = nullptr;  // its captures go before the App can
      }
    });
    if (t) {
      std::lock_guard lock(shared_->mu);
      // Counting after the start is safe from a race: a thread lowers running only once stopping
      // is set, and only the destructor sets it.
      ++shared_->running;
      threads_.push_back(std::move(t.value()));
    } else {
      pool_log()->error("cannot start worker thread: {}", t.error());
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->cv.notify_all();
  // A running task may use the App, so it must end before the App does. It
  // may also be waiting for the main loop, so the loop keeps turning here.
  const bool on_main = std::this_thread::get_id() == g_main_thread_id;
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  std::unique_lock lock(shared_->mu);
  while (shared_->running > 0) {
    if (on_main) {
      // Callbacks run by the loop may call submit, and workers need the lock to count themselves
      // out.
      lock.unlock();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      lock.lock();
      // The last worker may have left while the lock was open; its signal is then past, and the
      // wait would run its full 10 ms.
      if (shared_->running == 0) break;
      shared_->done_cv.wait_for(lock, std::chrono::milliseconds(10));
    } else {
      shared_->done_cv.wait(lock);
    }
    if (!warned && std::chrono::steady_clock::now() - started > std::chrono::seconds(2)) {
      warned = true;
      pool_log()->warn("waiting for {} worker task(s) to finish before exit", shared_->running);
    }
  }
  lock.unlock();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    // Reached when the loop turned by the destructor runs a callback that submits: the job is
    // dropped.
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(fn));
  }
  shared_->cv.notify_one();
}

// ---- blocking pool -------------------------------------------------------

BlockingPool::BlockingPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()), max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<NamedThread> threads;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->queue.clear();
    // Taken out under the lock but joined outside it, because a thread must get the lock back
    // before it can see stopping and return.
    threads.swap(threads_);
  }
  shared_->cv.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::submit(std::function<void()> fn) {
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping) return;
  shared_->queue.push_back(std::move(fn));
  // The queue size includes the new job. With one idle thread, a first job only signals it; a
  // second one, queued before that thread wakes, makes 2 > 1 and starts another thread, up to
  // max_threads_.
  if (shared_->queue.size() <= shared_->idle || started_ >= max_threads_) {
    shared_->cv.notify_one();
    return;
  }
  auto shared = shared_;
  // submit still holds the lock, so the new thread waits at its first line until threads_ and
  // started_ are updated. It needs no signal, since it finds the queue filled.
  auto t = spawn_named_thread("fw-blocking-" + std::to_string(started_ + 1), kDefaultThreadStack, [shared] {
    std::unique_lock lock(shared->mu);
    for (;;) {
      // If a job is already queued, the wait returns without letting go of the lock, so others see
      // idle count only threads that really wait.
      ++shared->idle;
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      --shared->idle;
      if (shared->stopping) return;
      auto job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        pool_log()->error("blocking task failed: {}", e.what());
      } catch (...) {
        pool_log()->error("blocking task failed with an unknown exception");
      }
      // Destroys the captures while unlocked, so that their destructors may call submit.
      job = nullptr;
      lock.lock();
    }
  });
  if (t) {
    threads_.push_back(std::move(t.value()));
    ++started_;
  } else {
    pool_log()->error("cannot start blocking thread: {}", t.error());
    shared_->cv.notify_one();
  }
}

}  // namespace fw::detail
