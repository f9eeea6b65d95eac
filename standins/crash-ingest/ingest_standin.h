#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillory::standins {

struct RecordedEvent {
  std::string project;
  std::string level;
  std::string message;
  std::string release;
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json breadcrumbs = nlohmann::ordered_json::array();
  nlohmann::ordered_json event;  // the whole payload as received

  nlohmann::ordered_json to_json() const;
};

// A loopback stand-in for the crash-report ingest: accepts envelopes on
// POST /api/<project>/envelope/ from clients that present the configured key.
class CrashIngestStandin {
 public:
  explicit CrashIngestStandin(std::string key);
  ~CrashIngestStandin();
  CrashIngestStandin(const CrashIngestStandin&) = delete;
  CrashIngestStandin& operator=(const CrashIngestStandin&) = delete;

  // Serves on 127.0.0.1:port (0 picks a free port); returns the bound port.
  std::optional<int> start(int port = 0);
  void stop();
  int port() const { return port_; }

  // http://<key>@127.0.0.1:<port>/<project>
  std::string dsn(const std::string& project = "42") const;

  // Called on the server thread for every recorded event.
  void on_event(std::function<void(const RecordedEvent&)> callback);

  std::vector<RecordedEvent> events() const;
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  // Requests turned away for a missing or wrong key.
  int refused() const { return refused_.load(); }

 private:
  void record(RecordedEvent event);

  const std::string key_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> refused_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> callback_;
};

// Splits "Sentry k=v, k=v" into its sentry_key value; nullopt when absent.
std::optional<std::string> sentry_key_of(const std::string& auth_header);

// The event items of an envelope; nullopt when the envelope is malformed.
std::optional<std::vector<nlohmann::ordered_json>> envelope_events(const std::string& body);

}  // namespace quillory::standins
