/*
 * Builds crash events, wraps them in envelopes and posts them with libcurl. An event takes the
 * tags and breadcrumbs held at the moment of capture, then goes either into a bounded queue for
 * the sender thread or straight out on the calling thread. One mutex guards the tags and
 * breadcrumbs and another the queue and its flags, and the two are not held together. Shutdown
 * flushes first, then stops the sender and joins it.
 */
#include "crash/client.h"

#include <curl/curl.h>
#include <pthread.h>

#include <ctime>
#include <mutex>
#include <random>

#include "common/host_log.h"
#include "crash/build_settings.h"

namespace quillory::crash {
namespace {

constexpr auto kShutdownFlush = std::chrono::milliseconds(2000);

std::string utc_timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same clock reading, so they cannot disagree. The
  // remainder is padded to three digits: 42 ms prints as ".042Z".
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

// Four 32-bit words give eight hex digits each, 32 in all. The lowest four bits come first, so
// 0x12345678 is written as "87654321".
std::string new_event_id() {
  std::random_device rd;
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    auto word = rd();
    for (int n = 0; n < 8; ++n) id += kHex[(word >> (n * 4)) & 0xF];
  }
  return id;
}

// curl's global setup must be done before handles are used from several threads, so every client
// passes through this one-time call.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reporting the full size tells curl the data was consumed; a smaller number would fail the
// transfer. Without a callback curl would write the response to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// A nonzero result makes curl end the transfer with an error, which is how the destructor cuts
// short a request in progress.
int abort_when_asked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only when the value is not one of the enumerators, for example after a cast from an
  // integer.
  return "error";
}

CrashClient::CrashClient(Dsn dsn, ClientOptions options)
    : dsn_(std::move(dsn)),
      options_(std::move(options)),
      url_(dsn_.envelope_url()),
      auth_header_("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kCrashClientName) + "/" +
                   std::string(kPackageVersion) + ", sentry_key=" + dsn_.public_key) {
  ensure_curl_initialised();
  // The thread starts in the constructor body, when the queue, mutexes and flags it uses have
  // already been initialised.
  sender_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "crash-sender");
    sender_loop();
  });
}

CrashClient::~CrashClient() {
  flush(kShutdownFlush);
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue mutex so the sender cannot miss the change between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  // Without this flag the join could wait for a running request to use up its whole timeout.
  abort_transfers_ = true;
  queue_cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void CrashClient::set_tag(std::string key, std::string value) {
  std::lock_guard lock(scope_mutex_);
  tags_[std::move(key)] = std::move(value);
}

void CrashClient::add_breadcrumb(std::string category, std::string message, Level level) {
  fw::Json crumb = {{"timestamp", utc_timestamp()},
                    {"type", "default"},
                    {"category", std::move(category)},
                    {"level", level_name(level)},
                    {"message", std::move(message)}};
  std::lock_guard lock(scope_mutex_);
  // The oldest entries go first, so with a limit of 100 the 101st breadcrumb pushes out the first.
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

fw::Json CrashClient::build_event(std::string_view message, Level level) const {
  fw::Json event = {{"event_id", new_event_id()},
                    {"timestamp", utc_timestamp()},
                    {"platform", "native"},
                    {"level", level_name(level)},
                    {"message", {{"formatted", std::string(message)}}},
                    {"release", options_.release}};
  {
    // The lock covers only the copying of shared state. Later tag changes do not affect an event
    // already built.
    std::lock_guard lock(scope_mutex_);
    event["tags"] = tags_;
    fw::Json crumbs = fw::Json::array();
    for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb);
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
  }
  event["sdk"] = {{"name", kCrashClientName}, {"version", kPackageVersion}};
  return event;
}

std::string CrashClient::envelope_for(const fw::Json& event) const {
  // Invalid UTF-8 in a message must not make the report unsendable.
  std::string payload = event.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  fw::Json header = {{"event_id", event.value("event_id", "")}, {"sent_at", utc_timestamp()}};
  // The length is the byte count of the payload after any replacement of invalid text, and
  // excludes the newline that follows it. It has to be taken from the final dump.
  fw::Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

bool CrashClient::post(const std::string& body, std::chrono::milliseconds timeout) const {
  // curl reads a timeout of 0 as no limit, so a spent time budget must be turned away here.
  if (timeout.count() <= 0) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_header_.c_str());
  // An empty value removes the header, so curl does not wait for a "100 Continue" reply before
  // sending a larger body.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx reply ends up as a refused report below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps this pointer without copying, so the body must stay alive until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // The progress callback runs only when progress reporting is switched on, and the abort flag
  // depends on it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_asked);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort_transfers_));

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Only generic texts here: curl's detailed buffer names the host, and the
  // endpoint stays out of the logs.
  if (code != CURLE_OK) {
    host_log()->warn("{}", std::string("[SENTRY] Failed to send crash report: ") + curl_easy_strerror(code));
    return false;
  }
  if (status < 200 || status >= 300) {
    host_log()->warn("{}", "[SENTRY] Crash report refused with HTTP status " + std::to_string(status));
    return false;
  }
  return true;
}

bool CrashClient::capture_message(std::string_view message, Level level) {
  // Serialised before the queue lock is taken, so slow work does not hold up the sender and the
  // scope lock is already released.
  std::string envelope = envelope_for(build_event(message, level));
  {
    std::lock_guard lock(queue_mutex_);
    // Also refuses events once shutdown has begun. With a capacity of 64, an event that finds 64
    // waiting is dropped.
    if (stopping_ || queue_.size() >= options_.queue_capacity) return false;
    queue_.push_back(std::move(envelope));
  }
  queue_cv_.notify_all();
  return true;
}

bool CrashClient::capture_message_now(std::string_view message, Level level, std::chrono::milliseconds timeout) {
  return post(envelope_for(build_event(message, level)), timeout);
}

// True means the queue has drained, not that the server accepted the events, because the sender
// drops failed ones without a retry.
bool CrashClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  return queue_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !in_flight_; });
}

void CrashClient::sender_loop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping takes priority over waiting events: whatever the destructor's flush did not get out
    // is discarded here.
    if (stopping_) {
      queue_.clear();
      queue_cv_.notify_all();
      return;
    }
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released. Otherwise a flush could see an empty queue while the last
    // envelope was still being sent.
    in_flight_ = true;
    lock.unlock();
    post(envelope, options_.request_timeout);
    lock.lock();
    in_flight_ = false;
    queue_cv_.notify_all();
  }
}

}  // namespace quillory::crash
