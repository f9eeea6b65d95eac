/*
 * Checks how clipboard changes are noticed and reported, from the bottom up: the delivery state
 * and the acknowledgement store by hand, then the polling interval, then whole poll loops. The
 * loops take their reads, emits, ids, clock and owner watch from the test, so a case is a list of
 * read outcomes and the events expected from them. ScriptedPoller drives polls one at a time on
 * the test's thread, while RunningPoller lets the loop run on a thread of its own against real
 * time. The last test goes through the app-level commands and changes process-wide flags, so its
 * steps depend on their order.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "clipboard/bounded_read.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_poller.h"
#include "clipboard/fingerprint.h"
#include "common/app_threads.h"
#include "common/native_setup.h"
#include "test_support.h"

namespace quillory {
namespace {

using Send = ClipboardDeliveryState::Send;
using Ack = ClipboardSourceAcknowledgement;

// Each call makes a new counter, so every state or loop built from it numbers its events from 1.
// Copies of the returned lambda share that counter and keep it alive.
ClipboardDeliveryState::IdSource local_ids() {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [counter] { return next_clipboard_source_event_id(*counter); };
}

// One state runs through all the rows, so each row depends on those before it. "B" goes out as
// event 2; the acknowledgement {2, "A"} has the right id but the wrong fingerprint, so 2 is
// repeated. Going back to "A" then takes the new id 3 although "A" was the last content confirmed,
// because "B" has been sent in between.
TEST(ClipboardDelivery, ObserveSequence) {
  struct Step {
    const char* fingerprint;
    std::optional<Ack> ack;
    // The id, and whether that id was sent before; nullopt means the observation sends nothing.
    std::optional<Send> sends;
  } steps[] = {
      {"", std::nullopt, std::nullopt},     // empty start sends nothing
      {"A", std::nullopt, Send{1, false}},  // new content
      {"A", std::nullopt, Send{1, true}},   // not acknowledged: repeated
      {"A", Ack{1, "A"}, std::nullopt},     // acknowledged
      {"A", Ack{1, "A"}, std::nullopt},    {"B", Ack{1, "A"}, Send{2, false}},
      {"B", Ack{2, "A"}, Send{2, true}},                                       // wrong fingerprint keeps it pending
      {"A", Ack{2, "A"}, Send{3, false}},                                      // back to A before B was confirmed
      {"A", Ack{3, "A"}, std::nullopt},    {"", Ack{3, "A"}, Send{4, false}},  // emptied clipboard is a change
      {"", Ack{4, ""}, std::nullopt},
  };
  ClipboardDeliveryState state(local_ids());
  int n = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(state.observe(step.fingerprint, step.ack), step.sends) << "step " << n;
    ++n;
  }
  // The empty fingerprint is confirmed like any other, so an emptied clipboard ends as delivered
  // and not as "nothing known".
  EXPECT_EQ(state.delivered_fingerprint, "");
  EXPECT_FALSE(state.pending_fingerprint);
}

// The counter stops at its largest value instead of wrapping: the next id after UINT64_MAX would
// be 0, which the acknowledgement store refuses.
TEST(ClipboardDelivery, EventIdsStartAtOneAndSaturate) {
  std::atomic<std::uint64_t> counter{0};
  EXPECT_EQ(next_clipboard_source_event_id(counter), 1u);
  EXPECT_EQ(next_clipboard_source_event_id(counter), 2u);
  counter = UINT64_MAX - 1;
  EXPECT_EQ(next_clipboard_source_event_id(counter), UINT64_MAX);
  EXPECT_EQ(next_clipboard_source_event_id(counter), UINT64_MAX);
}

// Compares the dumped text and not the parsed value, so that the order of the keys counts too.
TEST(ClipboardDelivery, EventPayloadKeysInOrder) {
  EXPECT_EQ((ClipboardSourceEvent{7, "text:1:x"}.to_json().dump()), R"({"eventId":7,"fingerprint":"text:1:x"})");
}

// The rows sit on the limits: 256 bytes pass and 257 do not, 0x7f is the last byte accepted and a
// two-byte UTF-8 letter is refused. The empty fingerprint has to pass, since it is what an emptied
// clipboard reports.
TEST(ClipboardAcknowledgement, ValidationAndStaleIds) {
  struct Case {
    std::uint64_t id;
    std::string fingerprint;
    fw::Status acknowledged;
  } cases[] = {
      {0, "text:1:a", kInvalidEventIdText},
      {1, std::string(256, 'a'), fw::ok_status()},
      {1, std::string(257, 'a'), kInvalidFingerprintText},
      {1, "text:\xC3\xA9", kInvalidFingerprintText},
      {1, "\x7f", fw::ok_status()},
      {1, "", fw::ok_status()},
  };
  for (const auto& c : cases) {
    // A new store for each row, so that newest() tells whether this very call stored anything.
    ClipboardAcknowledgementStore store;
    EXPECT_EQ(store.acknowledge(c.id, c.fingerprint), c.acknowledged) << c.id << " " << c.fingerprint.size();
    EXPECT_EQ(store.newest().has_value(), c.acknowledged.ok());
  }

  // One store for the whole sequence 7, 5, 7, 0: an older id succeeds without effect, an equal one
  // replaces the fingerprint, and a refused one leaves the stored pair as it was.
  ClipboardAcknowledgementStore store;
  ASSERT_TRUE(store.acknowledge(7, "seven"));
  EXPECT_TRUE(store.acknowledge(5, "five"));  // stale: ignored, still success
  EXPECT_EQ(store.newest(), (Ack{7, "seven"}));
  EXPECT_TRUE(store.acknowledge(7, "seven again"));  // an equal id replaces
  EXPECT_EQ(store.newest(), (Ack{7, "seven again"}));
  EXPECT_EQ(store.acknowledge(0, "x"), std::optional<std::string>(kInvalidEventIdText));
  EXPECT_EQ(store.newest(), (Ack{7, "seven again"}));
}

// Values out of range are clamped and still count as success: 100 becomes 500 and 60000 becomes
// 50000. The second half covers a state whose updater threw, after which writes report an error
// and the loop falls back to a fixed interval.
TEST(PollingInterval, ClampAndPoisonedLock) {
  struct Case {
    std::uint64_t in, stored;
  } cases[] = {{0, 500}, {100, 500}, {500, 500}, {2000, 2000}, {50000, 50000}, {60000, 50000}, {UINT64_MAX, 50000}};
  for (const auto& c : cases) {
    PollingState state;
    EXPECT_TRUE(set_polling_interval(state, c.in));
    EXPECT_EQ(state.interval_ms().value(), c.stored) << c.in;
  }

  cliptest::LogCapture log({"quillory_lib::clipboard_poller"});
  auto state = std::make_shared<PollingState>();
  EXPECT_EQ(state->interval_ms().value(), kDefaultPollingIntervalMs);
  // The exception reaches the caller and also leaves the state poisoned, which the following
  // expectations rely on.
  EXPECT_THROW(state->update_interval_ms([](std::uint64_t&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  EXPECT_EQ(set_polling_interval(*state, 900),
            std::optional<std::string>("Failed to update polling interval: poisoned lock: another task failed inside"));
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Failed to update interval: poisoned lock: another task failed inside"), 1);
  // This loop is only asked for its interval and never polls, so its read and emit functions can
  // stay unset.
  ClipboardPollerDeps deps;
  deps.polling = state;
  EXPECT_EQ(ClipboardPollLoop(deps).current_polling_interval(), kPoisonedIntervalFallbackMs);
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Failed to read polling interval: poisoned lock"), 1);
}

// A poll loop over scripted read outcomes.
struct ScriptedPoller {
  // One entry is taken from the front for each read; an entry that a poll does not read stays for
  // the next one.
  std::deque<fw::Result<std::string>> texts, images;
  std::vector<std::pair<std::string, fw::Json>> emitted;
  // Looked up through a lambda at the time of use, so a value set between two polls counts from
  // the next poll on.
  std::optional<Ack> ack;
  // Declared after the members its functions use, so those are constructed first. The functions
  // hold `this`, so a ScriptedPoller must stay where it was built.
  ClipboardPollLoop loop{deps()};

  // Tests that need other functions call this again, replace some and build a loop of their own.
  // That loop shares the queues and the emitted list but numbers its events separately.
  ClipboardPollerDeps deps() {
    ClipboardPollerDeps d;
    d.read_text = [this] { return next(texts); };
    d.read_image_fingerprint = [this] { return next(images); };
    d.emit = [this](const std::string& event, fw::Json payload) -> fw::Status {
      emitted.emplace_back(event, std::move(payload));
      return fw::ok_status();
    };
    d.acknowledgement = [this] { return ack; };
    d.next_id = local_ids();
    return d;
  }
  // A drained queue answers like an empty clipboard, so a loop that reads more often than scripted
  // sees misses and not an error.
  static fw::Result<std::string> next(std::deque<fw::Result<std::string>>& queue) {
    if (queue.empty()) return fw::Result<std::string>::fail(clipboard_text::kContentNotAvailable);
    auto value = queue.front();
    queue.pop_front();
    return value;
  }
  void poll(fw::Result<std::string> text, fw::Result<std::string> image) {
    texts.push_back(std::move(text));
    images.push_back(std::move(image));
    loop.poll_once();
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : emitted) n += e.first == event;
    return n;
  }
};

using R = fw::Result<std::string>;
// The failure that means "nothing there". Two of these make an empty clipboard, while most other
// failures say nothing about the content.
const R kMiss = R::fail(clipboard_text::kContentNotAvailable);

// Polls are counted even when they send nothing, so the first event belongs to poll #2. Poll #3
// repeats it, poll #4 finds it acknowledged, and poll #5 has lost the image, which changes the
// fingerprint and makes a new event.
TEST(ClipboardPoller, SendsTextAndImageFingerprintsAndRepeatsUntilAcknowledged) {
  cliptest::LogCapture log({"quillory_lib::clipboard_poller"});
  ScriptedPoller p;
  p.poll(kMiss, kMiss);
  EXPECT_TRUE(p.emitted.empty());

  p.poll(R("abc"), R("image:1x1:4:ff"));
  ASSERT_EQ(p.emitted.size(), 1u);
  // The text and image parts are joined by an underscore, and the acknowledgement further down has
  // to quote the joined string, not one part.
  const std::string expected = text_fingerprint_part("abc") + "_image:1x1:4:ff";
  EXPECT_EQ(p.emitted[0].first, "clipboard-changed");
  EXPECT_EQ(p.emitted[0].second, (ClipboardSourceEvent{1, expected}.to_json()));
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Poll #2 - Clipboard changed! Emitting event"), 1);

  p.poll(R("abc"), R("image:1x1:4:ff"));
  EXPECT_EQ(p.emitted.size(), 2u);
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Poll #3 - Retrying clipboard source delivery"), 1);

  p.ack = Ack{1, expected};
  p.poll(R("abc"), R("image:1x1:4:ff"));
  EXPECT_EQ(p.emitted.size(), 2u);

  // An image outside the size test answers "" and counts as no image.
  p.poll(R("abc"), R(""));
  ASSERT_EQ(p.emitted.size(), 3u);
  EXPECT_EQ(p.emitted[2].second["fingerprint"], text_fingerprint_part("abc"));
}

// Only an outcome that tells what the clipboard holds may lead to an event. A failure that leaves
// one half unknown skips the whole poll, even where the other half is new: "xyz" with an image
// read in flight sends nothing.
TEST(ClipboardPoller, ReadOutcomes) {
  const R conversion = R::fail(clipboard_text::kConversionFailure);
  struct Case {
    const char* name;
    R text, image;
    bool sends;  // against a clipboard that was confirmed as holding "abc"
  } cases[] = {
      {"text miss, image miss: empty clipboard", kMiss, kMiss, true},
      {"unconvertible image is an image miss", R("abc"), conversion, false},
      {"unconvertible text is not a text miss", conversion, kMiss, false},
      {"busy skips", R::fail("clipboard is busy with another operation"), kMiss, false},
      {"text timeout skips", R::fail(read_text::kTimedOut), kMiss, false},
      {"image in flight skips", R("xyz"), R::fail(read_text::kInFlight), false},
      {"disconnected skips", R::fail(read_text::kDisconnected), kMiss, false},
      {"start failure skips", R::fail("Failed to start clipboard read worker: EAGAIN"), kMiss, false},
      {"panicked skips", R("xyz"), R::fail(read_text::kPanicked), false},
      {"shutdown skips", R::fail("clipboard is unavailable during shutdown"), kMiss, false},
  };
  for (const auto& c : cases) {
    ScriptedPoller p;
    // Event 1 goes out, is acknowledged, and the second poll takes note of that. Without this a
    // later event could be a mere repeat of event 1 and would prove nothing about the row.
    p.poll(R("abc"), kMiss);
    p.ack = Ack{1, text_fingerprint_part("abc")};
    p.poll(R("abc"), kMiss);
    ASSERT_EQ(p.emitted.size(), 1u);
    p.poll(c.text, c.image);
    // The total includes the one event from the preparation, so 2 means that the row's own poll
    // sent something.
    EXPECT_EQ(p.emitted.size(), c.sends ? 2u : 1u) << c.name;
  }
}

// Timeouts name the read that failed, while panics of either read share one line that is logged
// once per run of failures. Four panics in two polls give one line. In the last poll the text read
// succeeds before the image read panics, so the line comes a second time.
TEST(ClipboardPoller, LogLinesForTimeoutsAndPanics) {
  cliptest::LogCapture log({"quillory_lib::clipboard_poller"});
  ScriptedPoller p;
  p.poll(R::fail(read_text::kTimedOut), R::fail(read_text::kInFlight));
  p.poll(kMiss, R::fail(read_text::kTimedOut));
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Clipboard text read timed out; skipping poll"), 1);
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Clipboard image read timed out; skipping poll"), 1);

  const std::string panic_line = "Upstream clipboard plugin panicked; skipping poll (QUILLORY-M/N)";
  p.poll(R::fail(read_text::kPanicked), R::fail(read_text::kPanicked));
  p.poll(R::fail(read_text::kPanicked), R::fail(read_text::kPanicked));
  EXPECT_EQ(log.count(panic_line), 1);
  p.poll(R("ok"), R::fail(read_text::kPanicked));  // a success re-arms it
  EXPECT_EQ(log.count(panic_line), 2);
  for (const auto& line : log.lines()) {
    // Searching backwards from position 0 is a test for a prefix: the captured line has to begin
    // with its level.
    if (line.find(panic_line) != std::string::npos) EXPECT_EQ(line.rfind("error|", 0), 0u) << line;
  }
}

// Text and image reads share one notice, so a denied text read followed by a denied image read is
// reported once.
TEST(ClipboardPoller, PermissionErrorOnceUntilACleanPoll) {
  const R denied = R::fail("Unknown error while interacting with the clipboard: Permission Denied");
  ScriptedPoller p;
  p.poll(denied, kMiss);
  p.poll(kMiss, denied);
  EXPECT_EQ(p.count("permission-error"), 1);
  // The event carries no payload, and it comes first because a denied read sends no clipboard
  // change.
  EXPECT_TRUE(p.emitted[0].second.is_null());
  // A poll with a waiting failure does not re-arm it.
  p.poll(R::fail(read_text::kTimedOut), kMiss);
  p.poll(denied, kMiss);
  EXPECT_EQ(p.count("permission-error"), 1);
  // A clean poll does.
  p.poll(kMiss, kMiss);
  p.poll(denied, kMiss);
  EXPECT_EQ(p.count("permission-error"), 2);
  // The phrases follow other text and one is in capitals: a match depends neither on position nor
  // on case.
  for (const char* word : {"removable volume", "SANDBOXED", "access denied", "not allowed"}) {
    EXPECT_TRUE(ClipboardPermissionState::is_permission_like(std::string("x ") + word)) << word;
  }
  EXPECT_FALSE(ClipboardPermissionState::is_permission_like("clipboard is busy with another operation"));
}

// An event that could not be emitted stays pending, so the second poll tries it again under the
// same id. Both log lines therefore name event 1.
TEST(ClipboardPoller, FailedEmitIsLoggedAndSentAgain) {
  cliptest::LogCapture log({"quillory_lib::clipboard_poller"});
  ScriptedPoller p;
  int attempts = 0;
  // Only the queues of p are used here; the loop it contains never polls.
  ClipboardPollerDeps d = p.deps();
  d.emit = [&](const std::string&, fw::Json) -> fw::Status {
    ++attempts;
    return std::string("no web view");
  };
  ClipboardPollLoop loop(d);
  p.texts = {R("a"), R("a")};
  p.images = {kMiss, kMiss};
  loop.poll_once();
  loop.poll_once();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(log.count("[CLIPBOARD_POLLER] Failed to emit clipboard source event 1: no web view"), 2);
}

// Runs real clipboard reads, with gate and worker threads, over a fake backend. While the
// reservation is held, a poll has to give up before it starts a worker and must leave neither a
// log line nor an event. Once the scope ends, the next poll works as usual.
TEST(ClipboardPoller, DuringSelectionCaptureEveryPollIsSkippedSilently) {
  cliptest::LogCapture log({"quillory_lib::clipboard_poller"});
  auto world = std::make_shared<cliptest::FakeClipboardWorld>();
  world->text = "abc";
  auto clipboard =
      std::make_shared<Clipboard>(std::unique_ptr<ClipboardBackend>(std::make_unique<cliptest::FakeBackend>(world)));
  // Allocated and never destroyed, so a worker that is still finishing while the process exits can
  // use the gate.
  static ClipboardReadGate& gate = *new ClipboardReadGate;
  auto started = std::make_shared<std::atomic<int>>(0);
  ClipboardReadOptions options;
  options.gate = &gate;
  // Counts the start and then hands over to the real starter, so the reads still run on threads.
  options.start = [started](const std::string& name, std::function<void()> body) {
    ++*started;
    return default_thread_starter()(name, std::move(body));
  };
  std::vector<std::string> events;
  ClipboardPollerDeps d;
  // Captures by copy: a worker that outlives its timeout holds its own reference to the clipboard.
  d.read_text = [=] {
    return run_clipboard_read_with_timeout([=] { return read_clipboard_text(*clipboard); }, options);
  };
  d.read_image_fingerprint = [=] {
    return run_clipboard_read_with_timeout([=] { return read_clipboard_image_fingerprint(*clipboard); }, options);
  };
  d.emit = [&](const std::string& event, fw::Json) -> fw::Status {
    events.push_back(event);
    return fw::ok_status();
  };
  d.next_id = local_ids();
  ClipboardPollLoop loop(d);
  {
    auto priority = gate.reserve_selection_priority();
    loop.poll_once();
    loop.poll_once();
  }
  EXPECT_EQ(*started, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log.lines().empty());
  loop.poll_once();
  // One worker for the text and one for the image.
  EXPECT_EQ(*started, 2);
  EXPECT_EQ(events, std::vector<std::string>{"clipboard-changed"});
}

// An owner that keeps the same oversized text: its refusal is remembered
// like content while the owner is unchanged, not transferred on every poll.
TEST(ClipboardPoller, RefusedContentOfAnUnchangedOwnerIsNotReadAgain) {
  // Begins with the same words as the owner timeout below, so the prefix alone cannot tell a
  // lasting refusal from a passing failure.
  const R too_large = R::fail(
      "Unknown error while interacting with the clipboard: the clipboard text is too large "
      "(over 16 MiB)");
  struct Case {
    const char* name;
    R text;
    // 1 means the outcome is remembered for this owner, 3 that each poll tries again.
    int reads_over_three_polls;
  } cases[] = {
      {"refused text", too_large, 1},
      {"timed out read", R::fail(read_text::kTimedOut), 3},
      {"owner that did not answer", R::fail("Unknown error while interacting with the clipboard: timed out"), 3},
  };
  for (const auto& c : cases) {
    ScriptedPoller p;
    std::uint64_t owner = 1;
    int reads = 0;
    ClipboardPollerDeps d = p.deps();
    // The loop compares this number between polls. While it stays at 1 a remembered refusal holds;
    // the change to 2 below must cause exactly one more read in every row.
    d.owner_changes = [&]() -> std::optional<std::uint64_t> { return owner; };
    d.read_text = [&] {
      ++reads;
      return c.text;
    };
    ClipboardPollLoop loop(d);
    for (int i = 0; i < 3; ++i) loop.poll_once();
    EXPECT_EQ(reads, c.reads_over_three_polls) << c.name;
    EXPECT_TRUE(p.emitted.empty()) << c.name;
    owner = 2;  // the owner changed: read again
    loop.poll_once();
    EXPECT_EQ(reads, c.reads_over_three_polls + 1) << c.name;
  }
}

// A loop running on its own threads and the real clock, with reads counted.
struct RunningPoller {
  AppThreads threads;
  // Starts at the longest interval, so that within a test's deadlines the passing of time alone
  // causes no second read.
  std::shared_ptr<PollingState> polling = std::make_shared<PollingState>(kMaxPollingIntervalMs);
  std::atomic<int> reads{0};
  std::function<void()> wake;
  // Called on the loop's thread without a lock, so it has to be set before start().
  std::function<void(int read)> on_read;
  std::shared_ptr<ClipboardPollLoop> loop;

  explicit RunningPoller(bool watched) {
    ClipboardPollerDeps d;
    d.read_text = [this] {
      // The count goes up before on_read runs, so a test can see that a read has begun while
      // on_read still holds it.
      const int n = ++reads;
      if (on_read) on_read(n);
      return R("same");
    };
    d.read_image_fingerprint = [] { return kMiss; };
    d.emit = [](const std::string&, fw::Json) { return fw::ok_status(); };
    d.acknowledgement = [] { return std::optional<Ack>(); };
    d.next_id = local_ids();
    d.polling = polling;
    d.threads = &threads;
    // Without a watch, the loop has only its interval and changes to that interval to go by.
    if (watched) {
      d.watch_owner = [this](std::function<void()> w) {
        wake = std::move(w);
        return true;
      };
    }
    loop = std::make_shared<ClipboardPollLoop>(std::move(d));
  }
  // The thread's function shares ownership of the loop, so the loop exists for as long as it runs.
  void start() {
    ASSERT_TRUE(threads.start("test-poller", [loop = loop] { loop->run(); }));
  }
  // The interval is 50 s: a read within seconds is one the loop was woken for.
  bool reads_reach(int n) {
    // Gives up after 10 s, well below the 50 s interval, and returns as soon as the count is
    // reached.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return reads.load() >= n;
  }
  // The loop's thread uses the members through `this`, so it must be joined before any of them is
  // destroyed.
  ~RunningPoller() { threads.stop_and_join(); }
};

// Read 1 is the first poll and read 2 comes from a single wake. Read 2 is then held by the latch
// while 100 more wakes arrive, and together they may cause only read 3.
TEST(ClipboardPoller, AnOwnerChangeEndsTheWaitAndABurstCostsOnePoll) {
  RunningPoller p(true);
  cliptest::Latch release;
  p.on_read = [&](int n) {
    if (n == 2) release.wait();
  };
  p.start();
  ASSERT_TRUE(p.reads_reach(1));
  ASSERT_TRUE(p.wake);
  p.wake();
  ASSERT_TRUE(p.reads_reach(2)) << "the owner change did not end the wait";
  // A burst while that poll reads: one more poll covers all of it.
  for (int i = 0; i < 100; ++i) p.wake();
  release.open();
  ASSERT_TRUE(p.reads_reach(3));
  // Gives a surplus fourth poll time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.reads.load(), 3);
}

// An owner that re-takes the clipboard every few ms, on a fake clock: polls
// come a gap apart however often it does, and a lone change after a quiet
// spell is still polled at once.
TEST(ClipboardPoller, AStreamOfOwnerChangesPollsAGapApart) {
  using std::chrono::milliseconds;
  // From changes far quicker than a poll can follow to slower ones. Each period runs on its own
  // fake clock, so no real time passes.
  for (const milliseconds every : {milliseconds(1), milliseconds(15), milliseconds(40), milliseconds(120)}) {
    cliptest::FakeClock clock;
    std::function<void()> wake;
    std::vector<milliseconds> polled_at;
    ScriptedPoller p;
    ClipboardPollerDeps d = p.deps();
    d.clock = &clock;
    d.polling = std::make_shared<PollingState>(kMaxPollingIntervalMs);
    d.watch_owner = [&](std::function<void()> w) {
      wake = std::move(w);
      return true;
    };
    d.read_text = [&] {
      polled_at.push_back(clock.elapsed());
      wake();  // it changes while we read, too
      return R("same");
    };
    milliseconds next_change = every;
    // A single sleep may pass several changes, and each has to wake the loop. With a change every
    // 15 ms, a sleep that ends at 40 ms wakes it for 15 and 30 and leaves 45 as the next.
    clock.on_sleep = [&](milliseconds elapsed) {
      for (; next_change <= elapsed; next_change += every) wake();
    };
    ClipboardPollLoop loop(d);
    for (int i = 0; i < 12; ++i) {
      loop.poll_once();
      ASSERT_TRUE(loop.wait_for_next_poll());
    }
    ASSERT_EQ(polled_at.size(), 12u);
    for (std::size_t i = 1; i < polled_at.size(); ++i) {
      const auto gap = polled_at[i] - polled_at[i - 1];
      // The lower bound keeps a busy owner from driving the poll rate up. The upper one makes sure
      // that a stream of changes cannot put off the next poll for ever.
      EXPECT_GE(gap, kOwnerChangePollGap) << "a change every " << every.count() << " ms";
      EXPECT_LE(gap, kOwnerChangePollGap + kOwnerChangeSettleMost) << "a change every " << every.count() << " ms";
    }
  }

  cliptest::FakeClock clock;
  std::function<void()> wake;
  ScriptedPoller p;
  ClipboardPollerDeps d = p.deps();
  d.clock = &clock;
  d.polling = std::make_shared<PollingState>(kMaxPollingIntervalMs);
  d.watch_owner = [&](std::function<void()> w) {
    wake = std::move(w);
    return true;
  };
  ClipboardPollLoop loop(d);
  loop.poll_once();
  // The gap counts from the last poll, so after a quiet second it has run out and only the short
  // settling time remains.
  clock.advance(std::chrono::seconds(1));
  wake();
  const auto before = clock.elapsed();
  ASSERT_TRUE(loop.wait_for_next_poll());
  EXPECT_LE(clock.elapsed() - before, kOwnerChangeSettle) << "a lone change waited for the gap";
}

// A new interval has to interrupt a sleep that began under the old one. At 500 ms, reads 2 and 3
// follow in about a second, far inside the deadline that the 50 s interval would miss.
TEST(ClipboardPoller, ANewIntervalTakesEffectAtOnce) {
  RunningPoller p(false);
  p.start();
  ASSERT_TRUE(p.reads_reach(1));
  // The loop sleeps the 50 s the user typed by mistake; the correction counts now.
  ASSERT_TRUE(set_polling_interval(*p.polling, 500));
  EXPECT_TRUE(p.reads_reach(3)) << "still asleep on the old interval";
  // Without an owner watch nothing else wakes it.
  ASSERT_TRUE(set_polling_interval(*p.polling, kMaxPollingIntervalMs));
  const int reads = p.reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // One more read is allowed, as a poll may have been due when the count was taken.
  EXPECT_LE(p.reads.load(), reads + 1);
}

// The order matters: closed setup refuses without calling the starter, a failed start leaves
// polling unstarted so that it can be tried again, and a call after a successful start succeeds
// without a second thread.
TEST(ClipboardPollingCommand, StartsOneLoopAndNoneAfterNativeSetupCloses) {
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  app.main_thread = false;
  int starts = 0;
  ThreadStarter counting = [&](const std::string& name, std::function<void()>) -> fw::Status {
    EXPECT_EQ(name, kPollLoopThreadName);
    ++starts;
    return fw::ok_status();  // the loop itself is not run here
  };
  {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = true;
  }
  EXPECT_EQ(start_clipboard_polling(app, counting), std::optional<std::string>(kNativeSetupClosedText));
  EXPECT_EQ(starts, 0);
  {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = false;  // tests only: the process never reopens it
  }
  ThreadStarter failing = [](const std::string&, std::function<void()>) -> fw::Status { return std::string("EAGAIN"); };
  EXPECT_FALSE(start_clipboard_polling(app, failing));
  EXPECT_TRUE(start_clipboard_polling(app, counting));
  EXPECT_TRUE(start_clipboard_polling(app, counting));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(CLIPBOARD_POLLING_STARTED.load());
  // Starting has registered the interval state with the app, and the command below changes that
  // same state.
  ASSERT_TRUE(app.try_state<PollingState>());

  EXPECT_TRUE(set_polling_interval(app, 100));
  EXPECT_EQ(app.try_state<PollingState>()->interval_ms().value(), 500u);
  EXPECT_EQ(acknowledge_clipboard_change(app, 0, "x"), std::optional<std::string>(kInvalidEventIdText));
  EXPECT_TRUE(acknowledge_clipboard_change(app, 3, "text:1:x"));
  // Read back without the app: the acknowledgement is kept process-wide.
  EXPECT_EQ(acknowledged_clipboard_source_event(), (Ack{3, "text:1:x"}));
}

}  // namespace
}  // namespace quillory
