/*
 * Named loggers all write to one process-wide distributing sink, which escapes and bounds a record
 * before passing it to standard output, the page and, once attached, the log file. Loggers created
 * here let every level through, so filtering by level is left to the sinks. The component's
 * constructor sets the terminal level and attaches the file when a directory is configured;
 * otherwise setup does that, and setup also connects the page. The page is disconnected at exit
 * and again in the destructor, because the sinks are never destroyed.
 */
#include "framework/components/log.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/threads.h"

namespace fw::log {
namespace {

// The thread's full name (the OS keeps only 15 bytes of it), else its id.
class ThreadNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string& name = current_thread_name();
    if (!name.empty()) {
      dest.append(name.data(), name.data() + name.size());
    } else {
      auto id = std::to_string(msg.thread_id);
      dest.append(id.data(), id.data() + id.size());
    }
  }
  // spdlog clones a pattern formatter together with its custom flags, so a flag must be able to
  // copy itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

// Each sink owns its formatter, so every call builds a new one. The flag must be added before
// set_pattern, which compiles the pattern and would not know %N otherwise.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<ThreadNameFlag>('N').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] [%N] %v");
  return f;
}

// Critical falls into the default and reaches the page as 5, the same as error.
int page_level(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return 1;
    case spdlog::level::debug:
      return 2;
    case spdlog::level::info:
      return 3;
    case spdlog::level::warn:
      return 4;
    default:
      return 5;
  }
}

// Sends each record to the page. emit() only posts, so this never blocks on
// the main loop; the guard stops a record logged while emitting from looping.
class PageSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Null disconnects the page. The lock is the one held around emit, so once attach(nullptr)
  // returns no thread is still using the old App.
  void attach(App* app) {
    std::lock_guard lock(app_mu_);
    app_ = app;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Per thread, so a record from another thread is not dropped while this one is emitting.
    thread_local bool inside = false;
    if (inside) return;
    inside = true;
    {
      std::lock_guard lock(app_mu_);
      if (app_) {
        // The page gets the bare message without time, logger or thread. It is copied because the
        // record only views text that may be gone once logging returns.
        Json payload = {{"level", page_level(msg.level)},
                        {"message", std::string(msg.payload.data(), msg.payload.size())}};
        app_->emit(kLogEvent, std::move(payload));
      }
    }
    inside = false;
  }
  void flush_() override {}

 private:
  std::mutex app_mu_;
  App* app_ = nullptr;
};

// Every record passes here before any sink sees it: escaped and bounded.
class SafeDistSink : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Ordinary records are only scanned and passed on without a copy. One byte over the limit, or
    // one control character other than a tab, sends the record through escape_for_log.
    bool clean = msg.payload.size() <= kMaxRecordBytes;
    for (std::size_t i = 0; clean && i < msg.payload.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(msg.payload[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) clean = false;
    }
    if (clean) return spdlog::sinks::dist_sink_mt::sink_it_(msg);
    const std::string text = escape_for_log(std::string_view(msg.payload.data(), msg.payload.size()));
    // The copied record views the local text, which is enough because the sinks run before this
    // function returns.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(text.data(), text.size());
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

// The log file and one backup ("app.log", "app.1.log"), neither beyond its
// cap. Opened close-on-exec and private from the first byte: spdlog's file
// sinks open with fopen(), whose descriptor every child (the web process,
// xdotool, D-Bus proxies) would inherit, and a sandboxed one could write it.
class PrivateFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrivateFileSink(std::filesystem::path path, std::size_t max_bytes)
      : path_(std::move(path)), backup_(backup_of(path_)), max_bytes_(max_bytes) {
    // Opens without truncating, so records of earlier runs stay and count towards the cap. The
    // exception is caught in attach_file, which carries on without a file.
    if (!open(false)) throw spdlog::spdlog_ex("cannot open " + path_.string() + ": " + std::strerror(errno));
  }
  ~PrivateFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a cap of 40000 and 39950 bytes in the file, a 100-byte line would make 40050 and
    // rotates first; at 39900 it just fits. An empty file is never rotated, so a line longer than
    // the cap is still written instead of pushing out the backup.
    if (fd_ >= 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (fd_ < 0 && !open(true)) return;  // nowhere to write; try again next record
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // A write may take only part of the line, so the loop goes on from where it stopped.
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk loses the record, not the app
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    // Counts only the bytes that were written, so size_ stays in step with the file after a failed
    // write.
    size_ += line.size() - left;
  }
  void flush_() override {}  // every write goes straight to the file

 private:
  static std::filesystem::path backup_of(const std::filesystem::path& p) {
    return p.parent_path() / (p.stem().string() + ".1" + p.extension().string());
  }

  bool open(bool truncate) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd_ < 0) return false;
    ::fchmod(fd_, 0600);  // a file an older version made 0644
    struct stat st {};
    // The size comes from the file itself, so the cap also holds for a file that already had
    // contents.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return true;
  }

  // Replaces the previous backup with the current file and starts an empty one.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::rename(path_, backup_, ec);
    // Truncating matters when the rename failed: the old file is then still in place and is
    // emptied, so the cap holds at the cost of its records. If opening fails, fd_ stays -1 and
    // sink_it_ tries again.
    open(true);
  }

  std::filesystem::path path_;
  std::filesystem::path backup_;
  std::size_t max_bytes_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

struct Sinks {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<SafeDistSink>();
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::shared_ptr<PageSink> page = std::make_shared<PageSink>();
  std::shared_ptr<spdlog::sinks::sink> file;
  // Guards `file`, so that two attach_file calls cannot both add one.
  std::mutex mu;

  Sinks() {
    out->set_formatter(make_formatter());
    // Until the component says otherwise; the terminal is for people.
    out->set_level(spdlog::level::info);
    dist->add_sink(out);
    dist->add_sink(page);
  }
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // outlives every static logger user
  return *s;
}

// The first file attached serves the whole process; later calls return at once, whatever directory
// they name. A directory that cannot be created is not reported here but shows up as the failed
// open below.
void attach_file(const std::filesystem::path& dir, const LogConfig& config) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  if (s.file) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The log is the user's alone, like everything else the app writes.
  ::chmod(dir.c_str(), 0700);
  try {
    auto file = std::make_shared<PrivateFileSink>(dir / config.file_name, config.max_file_bytes);
    // The formatter is set before the sink is added, since other threads may log through it from
    // that moment.
    file->set_formatter(make_formatter());
    s.file = file;
    s.dist->add_sink(file);
  } catch (const spdlog::spdlog_ex& e) {
    logger("fw")->warn("log file unavailable in {}: {}", dir.string(), e.what());
  }
}

// The reverse of page_level. Numbers outside 1 to 5, such as 0 or 9, become errors rather than
// being refused.
spdlog::level::level_enum from_page_level(std::uint64_t n) {
  switch (n) {
    case 1:
      return spdlog::level::trace;
    case 2:
      return spdlog::level::debug;
    case 3:
      return spdlog::level::info;
    case 4:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

constexpr const char* kPageLogger = "webview";

}  // namespace

// Copies the text byte by byte and stops before the first character whose escaped form would pass
// max_bytes. With a limit of 3, "a", newline, "b" gives the three bytes a\n and then " [cut 1
// bytes]". The note comes on top of the limit.
std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t need = 1;
    if (c == '\n' || c == '\r') need = 2;
    else if ((c < 0x20 && c != '\t') || c == 0x7f) need = 4;
    // Checked with the full escaped width before anything is appended, so an escape is never cut
    // in half.
    if (out.size() + need > max_bytes) break;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (need == 4) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < text.size()) {
    // Never end inside a UTF-8 sequence.
    std::size_t start = out.size();
    while (start > 0 && out.size() - start < 4 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
    // Start now lies just after the last byte that is not a continuation byte. If that byte leads
    // a sequence that is incomplete, the whole sequence is dropped. For a three-byte character cut
    // after two, lead 0xE2 asks for 3 but only 2 are there, so both are removed.
    if (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(out[start - 1]);
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (out.size() - (start - 1) < len) {
        // These bytes were copied one for one, so i steps back by the same number and the note
        // counts them as cut.
        i -= out.size() - (start - 1);
        out.resize(start - 1);
      }
    }
    out += " [cut " + std::to_string(text.size() - i) + " bytes]";
  }
  return out;
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  static std::mutex mu;
  // Lookup and registration happen under one lock, because spdlog throws when a name is registered
  // twice.
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, sinks().dist);
  l->set_level(spdlog::level::trace);
  // Flushes after every record, so the last lines before a crash are not left in a buffer.
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

// Names match exactly and in lower case: "Info" gives nothing. The empty result keeps an unknown
// name apart from "off".
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  using L = spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, L> kNames[] = {
      {"trace", L::trace}, {"debug", L::debug}, {"info", L::info},         {"warning", L::warn}, {"warn", L::warn},
      {"error", L::err},   {"err", L::err},     {"critical", L::critical}, {"off", L::off},
  };
  for (const auto& [name, level] : kNames) {
    if (name == text) return level;
  }
  return std::nullopt;
}

namespace {

void log_from_page(App&, const InvocationPtr& call) {
  auto level = args::u64(*call, "level");
  if (!level) return call->reject(level.error());
  auto message = args::text(*call, "message");
  if (!message) return call->reject(message.error());

  std::string text = message.value();
  const Json& a = call->args();
  if (auto kv = a.find("keyValues"); kv != a.end() && kv->is_object()) {
    // Strings are added without quotes, other values as JSON. Invalid UTF-8 is replaced, since
    // dump would otherwise throw.
    for (const auto& [k, v] : kv->items())
      text += " " + k + "=" +
              (v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (auto loc = a.find("location"); loc != a.end() && loc->is_string() && !loc->get<std::string>().empty()) {
    text += " at " + loc->get<std::string>();
  }
  auto file = a.find("file");
  auto line = a.find("line");
  if (file != a.end() && file->is_string()) {
    text += " (" + file->get<std::string>();
    if (line != a.end() && line->is_number_unsigned()) text += ":" + line->dump();
    text += ")";
  }
  // The text is passed as a message and not as a format string, so braces from the page stay as
  // they are.
  logger(kPageLogger)->log(from_page_level(level.value()), text);
  call->resolve();
}

}  // namespace

LogComponent::LogComponent(LogConfig config)
    : Component({{"log", RunsOn::Main, log_from_page}}), config_(std::move(config)) {
  for (const auto& n : config_.logger_names) logger(n);
  spdlog::level::level_enum shown = config_.stdout_level;
  const char* asked =
      config_.stdout_level_variable.empty() ? nullptr : std::getenv(config_.stdout_level_variable.c_str());
  const auto parsed = asked && *asked ? parse_level(asked) : std::nullopt;
  if (parsed) shown = *parsed;
  // Set before the warning below, so that warning already follows the chosen level.
  sinks().out->set_level(shown);
  if (asked && *asked && !parsed) {
    logger("fw")->warn("{}={} is not a log level (trace, debug, info, warning, error, critical, off); showing {}",
                       config_.stdout_level_variable, escape_for_log(asked, 64), spdlog::level::to_string_view(shown));
  }
  // Removes standard output for every logger in the process. It comes after the level warning,
  // which can therefore still be seen there.
  if (!config_.to_stdout) sinks().dist->remove_sink(sinks().out);
  if (!config_.directory.empty()) attach_file(config_.directory, config_);
}

// The page sink lives on after the component and must not keep a pointer to the App.
LogComponent::~LogComponent() { sinks().page->attach(nullptr); }

void LogComponent::setup(App& app) {
  if (config_.directory.empty()) attach_file(app.log_dir(), config_);
  sinks().page->attach(&app);
}

// From here on records still go to standard output and the file, but no longer to the page.
void LogComponent::on_run_event(App&, RunEvent& ev) {
  if (ev.kind == RunEvent::Kind::Exit) {
    sinks().page->attach(nullptr);
    sinks().dist->flush();
  }
}

}  // namespace fw::log
