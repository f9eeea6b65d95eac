#include "framework/threads.h"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace fw {
namespace {

thread_local std::string t_thread_name;

constexpr std::size_t kOsThreadNameMax = 15;  // Linux: 16 bytes with the NUL

// Cuts at 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(const std::string& full) {
  if (full.size() <= kOsThreadNameMax) return full;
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

NamedThread::NamedThread(NamedThread&&) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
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
