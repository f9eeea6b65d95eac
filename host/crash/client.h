#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "crash/dsn.h"
#include "framework/json.h"

namespace quillory::crash {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);

struct ClientOptions {
  std::string release;
  std::size_t max_breadcrumbs = 100;
  // Events waiting for the background sender; beyond this new ones are dropped
  // so a burst of errors cannot grow memory without bound.
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds request_timeout{5000};
};

// A small crash-report client: message events sent as envelopes over HTTP(S).
// Usable from any thread.
class CrashClient {
 public:
  CrashClient(Dsn dsn, ClientOptions options);
  ~CrashClient();  // flushes briefly, then stops the sender
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  void set_tag(std::string key, std::string value);
  void add_breadcrumb(std::string category, std::string message, Level level = Level::info);

  // Queues the event for the background sender; false when the queue is full.
  bool capture_message(std::string_view message, Level level);
  // Sends on the calling thread within timeout; true when the ingest accepted it.
  bool capture_message_now(std::string_view message, Level level, std::chrono::milliseconds timeout);
  // Waits until every queued event has been sent (or given up on).
  bool flush(std::chrono::milliseconds timeout);

  const std::string& release() const { return options_.release; }

  fw::Json build_event(std::string_view message, Level level) const;

 private:
  std::string envelope_for(const fw::Json& event) const;
  bool post(const std::string& body, std::chrono::milliseconds timeout) const;
  void sender_loop();

  const Dsn dsn_;
  const ClientOptions options_;
  const std::string url_;
  const std::string auth_header_;

  mutable std::mutex scope_mutex_;
  fw::Json tags_ = fw::Json::object();
  std::deque<fw::Json> breadcrumbs_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_transfers_{false};
  std::thread sender_;
};

}  // namespace quillory::crash
