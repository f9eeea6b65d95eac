/*
 * Runs host code in tests against a temporary folder and in-memory records instead of a desktop.
 * Work given to FakeApp goes through spawn, which runs it, queues it or starts a thread as tasks_
 * says; run_tasks and wait_tasks then finish the last two. mu_ guards the events, listeners,
 * queues, threads and typed state, and is released before handlers or tasks run, since they may
 * call back into the app.
 */
#include "framework/testing/fake_app.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fw::testing {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fw-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, which
  // then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Lists the top level only, subdirectories included, in no set order: sort before comparing.
std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  return names;
}

void TempDir::write(const std::string& name, const std::string& content, bool executable) const {
  auto tmp = path_ / (name + ".tmp");
  {
    // The inner scope closes the stream, flushing the content before the rename. The temporary
    // file sits in the same directory, so the rename stays within one file system and replaces an
    // old file in one step.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set before the rename, so the final name never shows up without its execute bit.
  if (executable) ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, path_ / name);
}

// A file that cannot be opened reads as an empty string, the same as an empty one.
std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Result<bool> FakeWindow::query(const std::string& name, bool value) const {
  if (auto it = failures.find(name); it != failures.end()) return Result<bool>::fail(it->second);
  return value;
}

Status FakeWindow::op(const std::string& name, const std::function<void()>& effect) {
  // Recorded before the failure check: an operation made to fail still appears in ops, but its
  // effect is not applied.
  ops.push_back(name);
  if (auto it = failures.find(name); it != failures.end()) return it->second;
  if (effect) effect();
  return ok_status();
}

// own_dir_ copies the folder's path, so a test may point `dir` elsewhere and the destructor still
// removes only the folder made here.
FakeApp::FakeApp(Tasks tasks) : dir(make_temp_dir()), tasks_(tasks), own_dir_(dir) {
  cfg.identifier = "org.example.Fake";
  cfg.product_name = "Fake";
  cfg.version = "1.2.3";
}

FakeApp::~FakeApp() {
  // Threads are joined first because they may still use the members and the folder. Tasks left in
  // the queues are dropped without running.
  wait_tasks();
  std::error_code ec;
  std::filesystem::remove_all(own_dir_, ec);
}

Status FakeApp::emit(const std::string& event, Json payload) {
  // Handlers are copied under the lock and called after it, so one may emit or listen without
  // deadlocking. One added during this emit waits for the next event.
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(mu_);
    if (emit_failure) return *emit_failure;
    emitted_.push_back({event, payload});
    if (auto it = listeners_.find(event); it != listeners_.end()) handlers = it->second;
  }
  for (auto& fn : handlers) fn(payload);
  return ok_status();
}

ListenerId FakeApp::listen(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(mu_);
  auto& list = listeners_[event];
  list.push_back(std::move(handler));
  // The id is the handler's place in its own event's list, so the first listener of each event
  // gets 1.
  return list.size();
}

void FakeApp::spawn(std::deque<std::function<void()>>& queue, std::function<void()> fn) {
  switch (tasks_) {
    case Tasks::Inline:
      // Runs without mu_ held, so the task may emit or spawn again.
      fn();
      return;
    case Tasks::Queued: {
      std::lock_guard lock(mu_);
      queue.push_back(std::move(fn));
      return;
    }
    case Tasks::Threads: {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(fn));
      return;
    }
  }
}

void FakeApp::spawn_task(std::function<void()> fn) { spawn(queued_, std::move(fn)); }
void FakeApp::spawn_blocking(std::function<void()> fn) { spawn(queued_blocking_, std::move(fn)); }

Window* FakeApp::window(const std::string& label) {
  if (main_window && main_window->label() == label) return main_window.get();
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

void FakeApp::exit(int code) { exit_codes.push_back(code); }

std::vector<Emitted> FakeApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<std::string> FakeApp::emitted_names() const {
  std::vector<std::string> names;
  // emitted() takes the lock and returns a copy; holding mu_ here as well would deadlock.
  for (const auto& e : emitted()) names.push_back(e.event);
  return names;
}

void FakeApp::clear_emitted() {
  std::lock_guard lock(mu_);
  emitted_.clear();
}

std::size_t FakeApp::listener_count(const std::string& event) const {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

std::size_t FakeApp::queued_tasks() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

std::size_t FakeApp::queued_blocking_tasks() const {
  std::lock_guard lock(mu_);
  return queued_blocking_.size();
}

void FakeApp::run_tasks() {
  // Ordinary tasks run until none is left, then blocking ones. A task queued by an ordinary task
  // runs in this call, but an ordinary task queued by a blocking one stays for the next
  // run_tasks().
  for (auto* queue : {&queued_, &queued_blocking_}) {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (queue->empty()) break;
        task = std::move(queue->front());
        queue->pop_front();
      }
      task();
    }
  }
}

void FakeApp::wait_tasks() {
  while (true) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      // Taking the batch out lets running threads lock mu_ to spawn more while they are being
      // joined; the loop ends once a pass finds none. A task thread must not call this, as it
      // would join itself.
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

bool FakeApp::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(mu_);
  // emplace keeps the first state of a type: a second one is discarded and the result is false.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> FakeApp::state_erased(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace fw::testing
