/*
 * Runs a loopback HTTP server that takes crash envelopes and keeps their events for inspection. A
 * POST must pass the key check; its body is then split into events, and each one is flattened into
 * a record, stored, handed to the callback and announced to waiters. Requests arrive on the
 * server's threads, so the stored events and the callback are shared under one mutex. The DSN
 * carries the bound port, so ask for it after a successful start.
 */
#include "ingest_standin.h"

#include <httplib.h>

namespace quillory::standins {
namespace {

using Json = nlohmann::ordered_json;

// Only outer spaces and tabs go; text made of nothing else gives an empty string.
std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// A missing field and one that is not a string both read as empty, so callers need no type check.
std::string text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The event is moved into the record last, because the other fields are read out of it first.
RecordedEvent to_recorded(std::string project, Json event) {
  RecordedEvent out;
  out.project = std::move(project);
  out.level = text_field(event, "level");
  out.release = text_field(event, "release");
  if (auto m = event.find("message"); m != event.end()) {
    if (m->is_string()) out.message = m->get<std::string>();
    else if (m->is_object()) {
      // The formatted text wins over the template: "disk 3 full" is kept rather than "disk %s
      // full".
      out.message = text_field(*m, "formatted");
      if (out.message.empty()) out.message = text_field(*m, "message");
    }
  }
  if (auto t = event.find("tags"); t != event.end() && t->is_object()) out.tags = *t;
  // A plain array and an object wrapping one under "values" both end up as an array.
  if (auto b = event.find("breadcrumbs"); b != event.end()) {
    if (b->is_array()) out.breadcrumbs = *b;
    else if (b->is_object() && b->contains("values") && (*b)["values"].is_array()) out.breadcrumbs = (*b)["values"];
  }
  out.event = std::move(event);
  return out;
}

}  // namespace

Json RecordedEvent::to_json() const {
  return Json{{"project", project}, {"level", level}, {"message", message},
              {"release", release}, {"tags", tags},   {"breadcrumbs", breadcrumbs},
              {"event", event}};
}

// From "Sentry sentry_version=7, sentry_key=abc" this gives "abc". A key with nothing after the
// equals sign comes back as an empty string, not as nullopt.
std::optional<std::string> sentry_key_of(const std::string& auth_header) {
  std::string rest = trim(auth_header);
  if (rest.rfind("Sentry ", 0) == 0) rest = rest.substr(7);
  std::size_t pos = 0;
  // After a trailing comma pos equals the size; substr then gives an empty part and the loop ends
  // at the break.
  while (pos <= rest.size()) {
    auto comma = rest.find(',', pos);
    std::string part = trim(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    auto eq = part.find('=');
    if (eq != std::string::npos && trim(part.substr(0, eq)) == "sentry_key") return trim(part.substr(eq + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return std::nullopt;
}

// One malformed piece rejects the whole body with nullopt, while an empty list means a valid
// envelope without events.
std::optional<std::vector<Json>> envelope_events(const std::string& body) {
  std::vector<Json> events;
  auto header_end = body.find('\n');
  if (header_end == std::string::npos) header_end = body.size();
  if (!Json::accept(body.substr(0, header_end))) return std::nullopt;
  // When the header has no newline this lands past the end and the loop does not run.
  std::size_t pos = header_end + 1;
  while (pos < body.size()) {
    auto line_end = body.find('\n', pos);
    if (line_end == std::string::npos) line_end = body.size();
    std::string item_line = body.substr(pos, line_end - pos);
    pos = line_end + 1;
    if (trim(item_line).empty()) continue;
    Json item = Json::parse(item_line, nullptr, false);
    if (item.is_discarded() || !item.is_object()) return std::nullopt;
    std::string payload;
    // A stated length lets the payload contain newlines; without one the payload ends at the next
    // newline.
    if (auto len = item.find("length"); len != item.end() && len->is_number_unsigned()) {
      auto n = len->get<std::size_t>();
      // pos can be one past the end when the item header was the last line. With size 40 and pos
      // 41 the subtraction would wrap, so that case is tested first.
      if (pos > body.size() || body.size() - pos < n) return std::nullopt;
      payload = body.substr(pos, n);
      pos += n;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      auto end = body.find('\n', pos);
      if (end == std::string::npos) end = body.size();
      payload = body.substr(pos, end - pos);
      pos = end + 1;
    }
    // Other item types are skipped only once their payload is consumed, so pos already stands at
    // the next item header.
    if (text_field(item, "type") != "event") continue;
    Json event = Json::parse(payload, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return std::nullopt;
    events.push_back(std::move(event));
  }
  return events;
}

CrashIngestStandin::CrashIngestStandin(std::string key) : key_(std::move(key)) {}

CrashIngestStandin::~CrashIngestStandin() { stop(); }

std::optional<int> CrashIngestStandin::start(int port) {
  server_ = std::make_unique<httplib::Server>();
  server_->Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> key;
    if (req.has_header("X-Sentry-Auth")) key = sentry_key_of(req.get_header_value("X-Sentry-Auth"));
    // The query parameter counts only if the header yields no key at all; an empty key in the
    // header is refused with 401.
    if (!key && req.has_param("sentry_key")) key = req.get_param_value("sentry_key");
    if (!key || key->empty()) {
      ++refused_;
      res.status = 401;
      res.set_content(R"({"detail":"missing authorization information"})", "application/json");
      return;
    }
    if (*key != key_) {
      ++refused_;
      res.status = 403;
      res.set_content(R"({"detail":"invalid sentry_key"})", "application/json");
      return;
    }
    // The whole body is parsed before anything is recorded, so a bad item late in the envelope
    // leaves no partial set behind.
    auto events = envelope_events(req.body);
    if (!events) {
      res.status = 400;
      res.set_content(R"({"detail":"invalid envelope"})", "application/json");
      return;
    }
    std::string first_id;
    for (auto& event : *events) {
      // The id must be read before the event is moved away. The reply carries the first one that
      // is not empty.
      if (first_id.empty()) first_id = text_field(event, "event_id");
      record(to_recorded(req.matches[1], std::move(event)));
    }
    res.status = 200;
    res.set_content(Json{{"id", first_id}}.dump(), "application/json");
  });

  // Binding happens before the thread starts, so a port that is taken is reported by the return
  // value, and port 0 has its real number by then.
  int bound =
      port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    server_.reset();
    return std::nullopt;
  }
  port_ = bound;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// The thread is joined before the server it runs on is destroyed. The guards make a repeated call,
// or one after a failed start, do nothing.
void CrashIngestStandin::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string CrashIngestStandin::dsn(const std::string& project) const {
  return "http://" + key_ + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

void CrashIngestStandin::on_event(std::function<void(const RecordedEvent&)> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

// The callback is copied and run outside the lock, so it may call events() or on_event() without
// deadlock, and it finds its own event already stored.
void CrashIngestStandin::record(RecordedEvent event) {
  std::function<void(const RecordedEvent&)> callback;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    callback = callback_;
  }
  if (callback) callback(event);
  cv_.notify_all();
}

// Returns a copy, so the caller can walk it while requests keep coming in.
std::vector<RecordedEvent> CrashIngestStandin::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The count covers all stored events, not just new ones: with two stored, waiting for the next
// means asking for 3. False means the timeout passed first.
bool CrashIngestStandin::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

}  // namespace quillory::standins
