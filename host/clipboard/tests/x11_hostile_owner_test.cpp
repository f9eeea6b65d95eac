// Clipboard owners that misbehave, on a real X server: each read must end in
// bounded time and memory, refuse what it cannot take whole, and leave the
// clipboard usable. Every case prints its peak memory growth and its slowest
// answer for the record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "clipboard/bounded_read.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_poller.h"
#include "clipboard/fingerprint.h"
#include "clipboard/png_codec.h"
#include "clipboard/text_encoding.h"
#include "clipboard/x11/x11_clipboard.h"
#include "framework/testing/support.h"
#include "native/peer_process.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Shadow memory and quarantine make resident sizes meaningless there.
constexpr bool kMemoryIsMeasured = !kSanitized;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Peak growth allowed for any one hostile read: the text cap twice over (the
// assembled transfer and its repaired copy) plus room for the X buffers.
constexpr double kPeakBoundMiB = 2.0 * x11::kMaxClipboardTextBytes / kMiB + 32;

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

// Peak resident memory from now on, relative to now.
class PeakMeter {
 public:
  PeakMeter() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    start_kib_ = status_kib("VmRSS:");
  }
  double growth_mib() const { return (status_kib("VmHWM:") - start_kib_) / 1024.0; }
  // Whether the growth stays under `bound`; always true where it is not measured.
  bool within(double bound_mib) const { return !kMemoryIsMeasured || growth_mib() < bound_mib; }

 private:
  long start_kib_ = 0;
};

double ms_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

void record(const std::string& name, const PeakMeter& meter, double worst_ms, const std::string& outcome) {
  std::printf("[hostile owner] %-22s peak +%6.1f MiB  slowest %7.1f ms  %s\n", name.c_str(), meter.growth_mib(),
              worst_ms, outcome.c_str());
  std::fflush(stdout);
}

std::string outcome_of(const fw::Result<std::string>& r) {
  return r ? "read " + std::to_string(r.value().size()) + " bytes" : "refused: " + r.error();
}

class X11HostileOwner : public testing::Test {
 protected:
  void SetUp() override {
    if (!fw::testing::require_display(fw::testing::display_named())) GTEST_SKIP() << "no X display";
    auto opened = x11::open_x11_clipboard(options_);
    ASSERT_TRUE(opened) << opened.error();
    clipboard_ = std::make_unique<Clipboard>(std::move(opened));
    ASSERT_TRUE(clipboard_->clear());
  }
  void TearDown() override {
    if (clipboard_) {
      clipboard_->clear();
      clipboard_->shutdown();
    }
  }

  std::unique_ptr<nativetest::Peer> owner(std::vector<std::string> args) {
    auto peer = std::make_unique<nativetest::Peer>(QUILLORY_HOSTILE_OWNER, std::move(args));
    EXPECT_TRUE(peer->ready()) << "the hostile owner did not start";
    return peer;
  }

  // One poll of the real poller deps: whether it would have told the page
  // about new content. Waits for a read it left running to end.
  bool poll_reports_content(std::chrono::milliseconds read_timeout = kClipboardReadTimeout) {
    static ClipboardReadGate& gate = *new ClipboardReadGate;
    ClipboardReadOptions options;
    options.gate = &gate;
    options.timeout = read_timeout;
    Clipboard* clipboard = clipboard_.get();
    bool emitted = false;
    ClipboardPollerDeps deps;
    deps.read_text = [=] {
      return run_clipboard_read_with_timeout([=] { return read_clipboard_text(*clipboard); }, options);
    };
    deps.read_image_fingerprint = [=] {
      return run_clipboard_read_with_timeout([=] { return read_clipboard_image_fingerprint(*clipboard); }, options);
    };
    deps.emit = [&](const std::string& event, fw::Json) -> fw::Status {
      if (event == "clipboard-changed") emitted = true;
      return fw::ok_status();
    };
    deps.acknowledgement = [] { return std::optional<ClipboardSourceAcknowledgement>(); };
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    deps.next_id = [counter] { return next_clipboard_source_event_id(*counter); };
    ClipboardPollLoop(deps).poll_once();
    EXPECT_TRUE(gate.admit_read_until(Clock::now() + 10s)) << "a poll read never ended";
    gate.finish_read_worker();
    return emitted;
  }

  x11::X11ClipboardOptions options_;
  std::unique_ptr<Clipboard> clipboard_;
};

bool is_unknown_failure(const std::string& error) { return error.rfind(clipboard_text::kUnknownPrefix, 0) == 0; }

TEST_F(X11HostileOwner, OwnersThatStopAnsweringGiveABoundedFailure) {
  for (const char* mode : {"silent", "incr-stall"}) {
    auto peer = owner({mode});
    PeakMeter meter;
    double worst = 0;
    for (int i = 0; i < 2; ++i) {
      const auto begun = Clock::now();
      auto text = clipboard_->read_text();
      worst = std::max(worst, ms_since(begun));
      ASSERT_FALSE(text) << mode;
      EXPECT_TRUE(is_unknown_failure(text.error())) << mode << ": " << text.error();
      EXPECT_FALSE(is_expected_clipboard_content_miss(text.error())) << text.error();
    }
    record(mode, meter, worst, "refused: " + clipboard_->read_text().error());
    EXPECT_LT(worst, (options_.owner_wait + 1s).count());
    EXPECT_FALSE(poll_reports_content()) << mode;
    // Our own write still takes the clipboard at once.
    ASSERT_TRUE(clipboard_->write_text("ours")) << mode;
    EXPECT_EQ(clipboard_->read_text().value(), "ours");
  }
}

// The page's own read of a slow owner that always sends just in time must not
// keep the busy lock (and with it every write of ours) past the transfer
// deadline.
TEST_F(X11HostileOwner, SlowDripOwnerYieldsTheLockAtTheTransferDeadline) {
  auto peer = owner({"drip"});
  PeakMeter meter;
  const auto begun = Clock::now();
  auto reading = std::async(std::launch::async, [&] { return clipboard_->read_text(); });
  std::this_thread::sleep_for(200ms);  // the read holds the lock now
  fw::Status written = clipboard_->write_text("ours");
  EXPECT_EQ(written.error(), kClipboardBusyText) << "the read had not started";
  while (!written && ms_since(begun) < 10'000) written = clipboard_->write_text("ours");
  const double write_after = ms_since(begun);
  auto text = reading.get();
  record("drip (1 B / 700 ms)", meter, write_after, outcome_of(text));
  ASSERT_TRUE(written) << written.error();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("in time"), std::string::npos) << text.error();
  EXPECT_LT(write_after, (options_.transfer_deadline + 1s).count());
  EXPECT_EQ(clipboard_->read_text().value(), "ours");
}

// What copying or pasting a Note does first is a write: a poll's read of a
// slow owner, or the page's own, gives way to it at once, every time.
TEST_F(X11HostileOwner, WritesTakeTheClipboardFromAReadOfASlowOwner) {
  struct Case {
    ReadKind kind;
    const char* gave_way;
  } cases[] = {{ReadKind::Poll, kReadGaveWayText}, {ReadKind::Page, kClipboardBusyText}};
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) {
      auto peer = owner({"drip"});
      auto reading = std::async(std::launch::async, [&] { return clipboard_->read_text(c.kind); });
      std::this_thread::sleep_for(300ms);  // mid-transfer: the first byte is 700 ms away
      const std::string ours = "ours " + std::to_string(i);
      const auto written = clipboard_->write_text(ours);
      const auto read = reading.get();
      ASSERT_TRUE(written) << c.gave_way << ", write " << i << ": " << written.error();
      ASSERT_FALSE(read) << "the read went on";
      EXPECT_EQ(read.error(), c.gave_way);
      EXPECT_EQ(clipboard_->read_text().value(), ours);
    }
  }
}

TEST_F(X11HostileOwner, OddButHonestOwnersAreReadInFull) {
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"targets-flood", "flood ok"},
      {"invalid-utf8", repair_utf8("bad \xFF\xFE \xC3 \xED\xA0\x80 end")},
  };
  for (const auto& c : cases) {
    auto peer = owner({c.mode});
    PeakMeter meter;
    const auto begun = Clock::now();
    auto text = clipboard_->read_text();
    const double took = ms_since(begun);
    record(c.mode, meter, took, outcome_of(text));
    ASSERT_TRUE(text) << c.mode << ": " << text.error();
    EXPECT_EQ(text.value(), c.expected) << c.mode;
    EXPECT_EQ(repair_utf8(text.value()), text.value()) << "valid UTF-8";
    if (c.mode == std::string("invalid-utf8")) EXPECT_NE(text.value().find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_LT(took, 1000);
  }
}

// Text up to the cap arrives whole through INCR; anything larger is refused
// as too large, whether its owner announces the size or streams past the cap.
TEST_F(X11HostileOwner, TextIsCappedWholeAndNeverPartially) {
  const auto cap = std::to_string(x11::kMaxClipboardTextBytes);
  const auto over = std::to_string(200 * kMiB);
  struct Case {
    std::string name, mode, bytes;
    bool taken;
  } cases[] = {
      {"text at the cap", "big-text", cap, true},
      {"200 MB announced", "big-text", over, false},
      {"200 MB unannounced", "unannounced", over, false},
  };
  for (const auto& c : cases) {
    auto peer = owner({c.mode, c.bytes});
    PeakMeter meter;
    const auto begun = Clock::now();
    auto text = clipboard_->read_text();
    const double took = ms_since(begun);
    record(c.name, meter, took, outcome_of(text));
    EXPECT_TRUE(meter.within(kPeakBoundMiB)) << c.name << ": +" << meter.growth_mib() << " MiB";
    EXPECT_LT(took, (options_.transfer_deadline + 500ms).count()) << c.name;
    if (c.taken) {
      ASSERT_TRUE(text) << c.name << ": " << text.error();
      EXPECT_EQ(text.value().size(), x11::kMaxClipboardTextBytes);
      continue;
    }
    ASSERT_FALSE(text) << c.name << ": read " << text.value().size() << " bytes";
    EXPECT_EQ(text.error(), clipboard_text::unknown(x11::kClipboardTextTooLarge)) << c.name;
    EXPECT_FALSE(poll_reports_content()) << c.name << ": stored from a refused read";
  }
}

// xclip serving `path` as CLIPBOARD text, its output discarded so it holds
// no pipe of the test runner's.
pid_t xclip_serving(const fs::path& path) {
  const std::string command =
      "sh -c 'xclip -quiet -selection clipboard -i " + path.string() + " >/dev/null 2>&1 & echo $!'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[32] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return got ? static_cast<pid_t>(std::atol(line)) : -1;
}

// xclip, an independent owner, on both sides of the cap.
TEST_F(X11HostileOwner, XclipTextAroundTheCap) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool taken;
  } cases[] = {
      {"xclip 16 MiB - 1", x11::kMaxClipboardTextBytes - 1, true},
      {"xclip 20 MB", 20'000'000, false},
  };
  for (const auto& c : cases) {
    const auto path = fs::temp_directory_path() / ("quillory-hostile-" + std::to_string(::getpid()));
    {
      std::ofstream file(path, std::ios::binary);
      const std::string line = "0123456789abcdef\xC3\xA9\n";
      for (std::uint64_t n = 0; n < c.bytes; n += line.size())
        file << line.substr(0, std::min<std::uint64_t>(line.size(), c.bytes - n));
    }
    // In the foreground (-quiet) with its pid known: an xclip left in the
    // middle of an abandoned INCR transfer never exits on its own.
    const pid_t xclip = xclip_serving(path);
    ASSERT_GT(xclip, 0);
    PeakMeter meter;
    fw::Result<std::string> text = fw::Result<std::string>::fail("never read");
    double worst = 0;
    // xclip takes the selection in the background: wait until it owns it.
    for (int i = 0; i < 100; ++i) {
      const auto begun = Clock::now();
      text = clipboard_->read_text();
      worst = std::max(worst, ms_since(begun));
      if (text || !is_expected_clipboard_content_miss(text.error())) break;
      std::this_thread::sleep_for(20ms);
    }
    record(c.name, meter, worst, outcome_of(text));
    if (c.taken) {
      EXPECT_TRUE(text) << c.name << ": " << text.error();
      if (text) EXPECT_EQ(text.value().size(), c.bytes);
      // What is under test is the size: a 16 MiB transfer can outlast a
      // poll's wait on a loaded machine or under the sanitizers.
      EXPECT_TRUE(poll_reports_content(10s)) << c.name;
    } else {
      EXPECT_FALSE(text) << c.name;
      if (!text) EXPECT_EQ(text.error(), clipboard_text::unknown(x11::kClipboardTextTooLarge));
    }
    ::kill(xclip, SIGKILL);
    fs::remove(path);
    ASSERT_TRUE(clipboard_->clear());
  }
}

std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  }
  bytes += std::string("\x08\x06\0\0\0", 5);
  bytes += std::string(4, '\0');  // CRC, not checked before the size is
  return bytes;
}

TEST_F(X11HostileOwner, BrokenAndOversizedPngsAreRefused) {
  ClipboardImage picture{300, 200, std::vector<std::uint8_t>(300 * 200 * 4)};
  for (std::size_t i = 0; i < picture.rgba.size(); ++i) picture.rgba[i] = static_cast<std::uint8_t>(i * 31);
  auto png = encode_png(picture);
  ASSERT_TRUE(png);
  const std::string whole(png.value().begin(), png.value().end());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated PNG", whole.substr(0, whole.size() / 2)},
      {"PNG 60000x60000 header", png_header(60000, 60000) + std::string(4096, '\0')},
  };
  for (const auto& c : cases) {
    const auto path = fs::temp_directory_path() / ("quillory-hostile-" + std::to_string(::getpid()) + ".png");
    std::ofstream(path, std::ios::binary) << c.bytes;
    nativetest::Peer peer({"--own-png", path.string()});
    ASSERT_TRUE(peer.ready());
    PeakMeter meter;
    const auto begun = Clock::now();
    auto image = clipboard_->read_image();
    const double took = ms_since(begun);
    record(c.name, meter, took, image ? "accepted" : "refused: " + image.error());
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), clipboard_text::kConversionFailure) << c.name;
    EXPECT_TRUE(is_expected_clipboard_image_miss(clipboard_->read_image_fingerprint().error()));
    EXPECT_TRUE(meter.within(16)) << c.name << ": +" << meter.growth_mib() << " MiB";
    EXPECT_LT(took, 1000) << c.name;
    EXPECT_FALSE(poll_reports_content()) << c.name;
    fs::remove(path);
  }
}

// Ownership moving 100 times a second for 10 s: every read answers in
// bounded time with the text of one owner or a clean miss, and our own write
// still lands.
TEST_F(X11HostileOwner, OwnershipChangingHundredTimesASecond) {
  auto peer = owner({"flip"});
  PeakMeter meter;
  double worst = 0;
  int read = 0, missed = 0;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const auto begun = Clock::now();
    auto text = clipboard_->read_text();
    worst = std::max(worst, ms_since(begun));
    if (text) {
      EXPECT_EQ(text.value().rfind("flip ", 0), 0u) << text.value();
      ++read;
    } else {
      ++missed;
    }
  }
  record("ownership 100/s for 10s", meter, worst,
         std::to_string(read) + " reads, " + std::to_string(missed) + " clean misses");
  EXPECT_GT(read, 0);
  EXPECT_LT(worst, (options_.owner_wait + 500ms).count());
  EXPECT_TRUE(meter.within(16)) << "+" << meter.growth_mib() << " MiB";
  peer->stop();
  ASSERT_TRUE(clipboard_->write_text("ours"));
  EXPECT_EQ(clipboard_->read_text().value(), "ours");
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<nativetest::Peer> requestor() {
  auto peer = std::make_unique<nativetest::Peer>(QUILLORY_SELECTION_REQUESTOR, std::vector<std::string>{});
  EXPECT_TRUE(peer->ready()) << "the requestor did not start";
  return peer;
}

// Holds the serving thread just before its next wait, once armed.
struct ServingHold {
  std::mutex mu;
  std::condition_variable changed;
  bool armed = false, held = false;

  void operator()() {
    std::unique_lock lock(mu);
    if (!armed) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !armed; });
    held = false;
  }
  bool wait_held() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mu);
    armed = false;
    changed.notify_all();
  }
};

// Reopening the reader after a silent owner checks the X server with a round
// trip on the serving connection, which reads whatever another client asked
// of us meanwhile: the serving thread, about to sleep on that connection,
// still answers it.
TEST_F(X11HostileOwner, ARequestReadOffTheServingConnectionIsStillAnswered) {
  auto hold = std::make_shared<ServingHold>();
  x11::X11ClipboardOptions options;
  options.owner_wait = 300ms;
  options.before_serving_wait = [hold] { (*hold)(); };
  auto opened = x11::open_x11_clipboard(options);
  ASSERT_TRUE(opened) << opened.error();
  Clipboard clipboard(std::move(opened));
  ASSERT_TRUE(clipboard.write_text("ours"));
  auto asking = requestor();
  std::this_thread::sleep_for(200ms);  // the serving thread is asleep again after the write woke it
  {
    std::lock_guard lock(hold->mu);
    hold->armed = true;
  }
  // Answered, then the serving thread stops at the hold.
  ASSERT_TRUE(asking->send("ASK"));
  ASSERT_EQ(asking->next_line(5s), "ANSWERED ours");
  ASSERT_TRUE(hold->wait_held());
  ASSERT_TRUE(asking->send("ASK"));
  std::this_thread::sleep_for(200ms);  // the request waits on the serving connection
  auto silent = owner({"silent"});
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(clipboard.read_text());  // the second reopens the reader
  hold->release();
  EXPECT_EQ(asking->next_line(3s), "ANSWERED ours") << "the request was never answered";
  clipboard.shutdown();
}

// "FLOODED N ANSWERED M" from the requestor: whether each of its N requests got an answer.
bool every_request_answered(const std::string& flooded) {
  unsigned long long sent = 0, answered = 0;
  return std::sscanf(flooded.c_str(), "FLOODED %llu ANSWERED %llu", &sent, &answered) == 2 && sent > 0 &&
         sent == answered;
}

// A requestor asking without ever waiting for an answer: what it asks beyond
// a small queue is refused at once, so memory stays bounded and still every
// request is answered; another requestor is answered at once all the while,
// and the clipboard closes at once with the flood still going. Under the
// sanitizers the host reads far slower than the X server makes requests,
// which then queue in the server whatever the host does: the flood is paced
// there.
TEST_F(X11HostileOwner, AFloodOfRequestsCostsBoundedMemoryAndStarvesNobody) {
  auto stats = std::make_shared<x11::X11ServingStats>();
  x11::X11ClipboardOptions options;
  options.serving_stats = stats;
  auto opened = x11::open_x11_clipboard(options);
  ASSERT_TRUE(opened) << opened.error();
  auto clipboard = std::make_unique<Clipboard>(std::move(opened));
  ASSERT_TRUE(clipboard->write_text("ours"));
  auto flood = requestor();
  auto asking = requestor();
  PeakMeter meter;
  ASSERT_TRUE(flood->send(kSanitized ? "FLOOD 100000" : "FLOOD"));
  ASSERT_TRUE(within(10s, [&] { return stats->taken.load() > 50'000; })) << "the flood never came";

  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    const auto begun = Clock::now();
    ASSERT_TRUE(asking->send("ASK"));
    EXPECT_EQ(asking->next_line(5s), "ANSWERED ours") << "ask " << i;
    worst = std::max(worst, ms_since(begun));
  }
  ASSERT_TRUE(flood->send("STOP"));
  const auto flooded = flood->next_line(15s);
  EXPECT_TRUE(every_request_answered(flooded)) << flooded;
  ASSERT_TRUE(flood->send(kSanitized ? "FLOOD 100000" : "FLOOD"));
  std::this_thread::sleep_for(1s);
  const auto begun = Clock::now();
  clipboard->shutdown();
  clipboard.reset();
  const double closed_after = ms_since(begun);
  ASSERT_TRUE(flood->send("STOP"));
  record("request flood", meter, worst,
         flooded + ", taken " + std::to_string(stats->taken.load()) + ", answered " +
             std::to_string(stats->answered.load()) + ", refused " + std::to_string(stats->refused.load()) +
             ", closed in " + std::to_string(static_cast<int>(closed_after)) + " ms");
  EXPECT_LE(stats->queued_peak.load(), x11::kMaxQueuedRequests);
  EXPECT_LT(closed_after, 1000);
  EXPECT_TRUE(meter.within(64)) << "+" << meter.growth_mib() << " MiB";
}

// One client flooding from many windows of its own counts as one client:
// another client's asks are all answered meanwhile, and a burst of requests
// from those windows gets an answer for every one.
TEST_F(X11HostileOwner, AFloodFromManyWindowsOfOneClientStarvesNoOtherClient) {
  for (int windows : {16, 256}) {
    SCOPED_TRACE(std::to_string(windows) + " windows");
    auto stats = std::make_shared<x11::X11ServingStats>();
    x11::X11ClipboardOptions options;
    options.serving_stats = stats;
    auto opened = x11::open_x11_clipboard(options);
    ASSERT_TRUE(opened) << opened.error();
    Clipboard clipboard(std::move(opened));
    ASSERT_TRUE(clipboard.write_text("ours"));
    auto flood = requestor();
    auto asking = requestor();
    const std::string rate = kSanitized ? "100000 " : "0 ";
    PeakMeter meter;
    ASSERT_TRUE(flood->send("FLOOD " + rate + std::to_string(windows)));
    ASSERT_TRUE(within(10s, [&] { return stats->taken.load() > 20'000; })) << "the flood never came";
    int unanswered = 0;
    double worst = 0;
    for (int i = 0; i < 20; ++i) {
      const auto begun = Clock::now();
      ASSERT_TRUE(asking->send("ASK"));
      if (asking->next_line(5s) != "ANSWERED ours") ++unanswered;
      worst = std::max(worst, ms_since(begun));
    }
    ASSERT_TRUE(flood->send("STOP"));
    (void)flood->next_line(15s);
    EXPECT_EQ(unanswered, 0) << "of 20 asks";

    ASSERT_TRUE(flood->send("FLOOD " + rate + std::to_string(windows) + " 200000"));
    const auto burst = flood->next_line(15s);
    record("flood, " + std::to_string(windows) + " windows", meter, worst,
           burst + ", refused " + std::to_string(stats->refused.load()));
    EXPECT_TRUE(every_request_answered(burst)) << burst;
    EXPECT_LE(stats->queued_peak.load(), x11::kMaxQueuedRequests);
    EXPECT_TRUE(meter.within(64)) << "+" << meter.growth_mib() << " MiB";
    clipboard.shutdown();
  }
}

}  // namespace
}  // namespace quillory
