/*
 * Tests how a selection in another app becomes a Note event, and how shutdown waits for captures
 * still under way. The capture tests replace each outside step with a lambda: target lookup,
 * clipboard reads, the copy key, event emission and thread start. A fake clock makes the timings
 * exact. Results are read from the recorded events and from the process-wide
 * SELECTION_CAPTURE_GATE, whose in-flight flag and count of unanswered events decide whether a
 * capture may start and when a quiesce may finish. The gate tests at the end set that state by
 * hand and use real threads and real time.
 */
#include "clipboard/selection_capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "common/native_setup.h"
#include "test_support.h"

using namespace quillory;
using namespace std::chrono_literals;

namespace {

using Observation = ClipboardCaptureObservation;
using ObservationResult = fw::Result<Observation>;

// The gate and the closed flag are globals that outlive a test, so one left closed or in flight
// would make the next test's captures be refused. The inner scope releases NATIVE_SETUP_LOCK
// before the gate's mutex is taken, so the two are not held together here.
void reset_native_setup() {
  {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = false;
  }
  std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
  SELECTION_CAPTURE_GATE.state = {};
}

// Returns a copy made under the mutex, so a test can check several fields of one moment without
// holding up a worker or a quiesce.
SelectionCaptureGateState gate_state() {
  std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
  return SELECTION_CAPTURE_GATE.state;
}

// An empty owner or pid stands for one that could not be found out, which the watch treats
// differently from a known value that changed.
Observation seen(std::optional<std::string> text, std::optional<std::uint32_t> owner,
                 std::optional<std::uint32_t> pid) {
  return Observation{std::move(text), owner, pid};
}

constexpr std::uint32_t kTargetPid = 4321;
const ExternalAppTarget kTarget{77, kTargetPid};
const std::string kTimedOut = "Selection capture timed out before the clipboard change could be verified. [timed-out]";

// A capture against scripted observations on a fake clock: the first
// observation is the snapshot before the copy, the rest are the re-reads
// (the last one repeats).
struct CaptureFixture : ::testing::Test {
  void SetUp() override { reset_native_setup(); }
  void TearDown() override { reset_native_setup(); }

  // The lambdas hold a pointer to the fixture, so the returned deps must not be used after it is
  // gone. Tests override single members of the result when they need another step.
  SelectionCaptureDeps deps() {
    SelectionCaptureDeps d;
    d.clock = &clock;
    d.target = [this](Deadline) -> fw::Result<ExternalAppTarget> {
      ++target_calls;
      // The kind is passed on along with the text because the emitted error shows it in brackets,
      // as in "[own-window]".
      if (target_error) return fw::Result<ExternalAppTarget>::fail(target_error->error(), target_error->kind());
      return kTarget;
    };
    d.observe = [this](Deadline) -> ObservationResult {
      std::lock_guard lock(mu);
      // The flag latches: a single read made without the reservation turns it false for the rest
      // of the test.
      priority_held_while_reading =
          priority_held_while_reading && CLIPBOARD_READ_GATE.state().selection_priority_reserved;
      ++observations;
      // The script must hold at least one entry before a worker body runs. Its last entry is not
      // popped, so a watch can go on reading it until the deadline.
      auto next = script.front();
      if (script.size() > 1) script.pop_front();
      return next;
    };
    d.send_copy = [this](const ExternalAppTarget& target, Deadline) -> fw::Status {
      // Recorded before the result is returned, so a copy that is made to fail still shows up in
      // copies.
      copies.push_back(target);
      return copy_error;
    };
    d.emit = [this](const std::string& event, fw::Json payload) -> fw::Status {
      std::lock_guard lock(mu);
      events.push_back(cliptest::event_line(event, payload));
      return emit_error;
    };
    // Running the body inline means capture() returns with the whole capture finished and no
    // thread to wait for. With defer_worker the body is kept instead, which leaves the gate in
    // flight as a running worker would. A test of a failed start sets defer_worker as well as
    // start_error, as otherwise the body would run before the error came back.
    d.start = [this](const std::string& name, std::function<void()> body) -> fw::Status {
      thread_names.push_back(name);
      if (defer_worker) {
        deferred = std::move(body);
      } else {
        body();
      }
      return start_error;
    };
    return d;
  }

  void capture() { capture_selection_as_note(deps()); }

  cliptest::FakeClock clock;
  std::mutex mu;
  std::deque<ObservationResult> script;
  std::vector<std::string> events;
  std::vector<ExternalAppTarget> copies;
  std::vector<std::string> thread_names;
  std::optional<fw::Status> target_error;
  fw::Status copy_error, emit_error, start_error;
  int target_calls = 0, observations = 0;
  bool priority_held_while_reading = true;
  bool defer_worker = false;
  std::function<void()> deferred;
};

// The snapshot has owner 5. The first re-read, at 20 ms, is identical and passed over; the second,
// at 40 ms, has a new text, owner 6 and the target's pid, and is taken. Its leading spaces and
// trailing newline must reach the page.
TEST_F(CaptureFixture, HandsANewSelectionToThePageUntrimmed) {
  cliptest::LogCapture logs({"quillory_lib"});
  script = {seen("old", 5, 999), seen("old", 5, 999), seen("  picked text\n", 6, kTargetPid)};
  capture();
  EXPECT_EQ(thread_names, std::vector<std::string>{"quillory-selection-capture"});
  EXPECT_EQ(copies, std::vector<ExternalAppTarget>{kTarget});
  EXPECT_EQ(events, std::vector<std::string>{"capture-selection-as-note|  picked text\n"});
  EXPECT_EQ(observations, 3);
  EXPECT_EQ(clock.elapsed(), 40ms);  // two 20 ms re-reads
  EXPECT_TRUE(priority_held_while_reading);
  EXPECT_FALSE(CLIPBOARD_READ_GATE.state().selection_priority_reserved);
  auto state = gate_state();
  // The worker is done, so the gate is no longer in flight, but the page has not answered yet and
  // one acknowledgement stays owed.
  EXPECT_EQ(state.pending_renderer_acks, 1u);
  EXPECT_FALSE(state.in_flight);
  EXPECT_EQ(logs.count("debug|[SELECTION_CAPTURE] Native copy produced a new text selection"), 1);
}

// One clipboard change: before is the snapshot, after is what each later re-read returns.
struct WatchCase {
  const char* name;
  Observation before;
  Observation after;
  bool accepted;
};

class CaptureWatch : public CaptureFixture, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(CaptureWatch, AcceptsOnlyANewTextFromTheTarget) {
  const auto& c = GetParam();
  script = {c.before, c.after};
  capture();
  if (c.accepted) {
    ASSERT_EQ(events, std::vector<std::string>{"capture-selection-as-note|" + *c.after.text});
    EXPECT_EQ(clock.elapsed(), 20ms);
  } else {
    EXPECT_EQ(events, std::vector<std::string>{"selection-capture-error|" + kTimedOut});
    // The fake clock makes this exact. A smaller figure would mean the watch gave up while the app
    // could still have answered the copy key.
    EXPECT_EQ(clock.elapsed(), 750ms) << "the watch must run to the capture's deadline";
  }
  EXPECT_FALSE(gate_state().in_flight);
}

// A re-read counts when its text is not blank, its pid is the target's, and either the text or a
// known owner has changed. "same" going from owner 5 to 6 passes, since the app copied the same
// words again. From an unknown owner to 6 it fails, because no change can be shown. The blank case
// includes a no-break space and an ideographic space, so testing for ASCII white space alone would
// not do.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureWatch,
    ::testing::Values(
        WatchCase{"NothingSelected", seen("same", 5, kTargetPid), seen("same", 5, kTargetPid), false},
        WatchCase{"SameTextNewOwner", seen("same", 5, 999), seen("same", 6, kTargetPid), true},
        WatchCase{"SameTextOwnerUnknown", seen("same", std::nullopt, kTargetPid), seen("same", 6, kTargetPid), false},
        WatchCase{"NoTextBefore", seen(std::nullopt, 0, std::nullopt), seen("new", 6, kTargetPid), true},
        WatchCase{"WhiteSpaceOnly", seen("old", 5, 999), seen(" \t\n\u00a0\u3000", 6, kTargetPid), false},
        WatchCase{"CopiedByAnotherProcess", seen("old", 5, 999), seen("new", 6, 999), false},
        WatchCase{"OwnerWithoutPid", seen("old", 5, 999), seen("new", 6, std::nullopt), false},
        WatchCase{"StillNoText", seen(std::nullopt, 0, std::nullopt), seen(std::nullopt, 0, std::nullopt), false}),
    [](const auto& info) { return info.param.name; });

// The observation counts pin the order of the steps. A failed target lookup leaves the clipboard
// unread (0), a failed copy comes after the snapshot (1), and a read that times out after the copy
// ends the capture at once (2), under the general timeout text and not the read's own.
TEST_F(CaptureFixture, EachFailingStepEmitsItsTextAndFreesTheGate) {
  struct Case {
    std::string name;
    std::function<void(CaptureFixture&)> arrange;
    std::string event;
    int observations;
  };
  const std::vector<Case> cases = {
      {"target",
       [](CaptureFixture& f) {
         f.target_error = fw::Status::fail("Select text in another app before capturing it as a Note", "own-window");
       },
       "Select text in another app before capturing it as a Note [own-window]", 0},
      {"snapshot",
       [](CaptureFixture& f) { f.script = {ObservationResult::fail("clipboard is busy with another operation")}; },
       "clipboard is busy with another operation", 1},
      {"copy",
       [](CaptureFixture& f) {
         f.copy_error = fw::Status::fail("The active app changed before selection capture could start", "no-target");
       },
       "The active app changed before selection capture could start [no-target]", 1},
      {"reread timed out",
       [](CaptureFixture& f) {
         f.script = {seen("old", 5, 999), ObservationResult::fail("clipboard read timed out")};
       },
       kTimedOut, 2},
  };
  // The rows share one fixture, so whatever an earlier row may have changed is put back first. The
  // default script has to be set before arrange, which may replace it.
  for (const auto& c : cases) {
    reset_native_setup();
    events.clear();
    observations = 0;
    target_error.reset();
    copy_error = fw::ok_status();
    script = {seen("old", 5, 999)};
    c.arrange(*this);
    capture();
    EXPECT_EQ(events, std::vector<std::string>{"selection-capture-error|" + c.event}) << c.name;
    EXPECT_EQ(observations, c.observations) << c.name;
    EXPECT_FALSE(gate_state().in_flight) << c.name;
    EXPECT_FALSE(CLIPBOARD_READ_GATE.state().selection_priority_reserved) << c.name;
  }
}

// Unlike a timeout, a busy clipboard after the copy is taken as passing. Two failed re-reads in a
// row give one log line, and the third re-read still delivers the text.
TEST_F(CaptureFixture, OtherReadFailuresAfterTheCopyAreLoggedOnceAndTheWatchGoesOn) {
  cliptest::LogCapture logs({"quillory_lib"});
  script = {seen("old", 5, 999), ObservationResult::fail("clipboard is busy with another operation"),
            ObservationResult::fail("clipboard is busy with another operation"), seen("new", 6, kTargetPid)};
  capture();
  EXPECT_EQ(events, std::vector<std::string>{"capture-selection-as-note|new"});
  EXPECT_EQ(logs.count("[SELECTION_CAPTURE] Clipboard read failed after native copy: clipboard is busy"), 1);
}

// The deferred worker keeps the first capture in flight. The second is turned away before the
// start step, so thread_names stays at one entry and the page is not shown an error.
TEST_F(CaptureFixture, ASecondCaptureWhileOneRunsIsRefusedWithoutAnEvent) {
  cliptest::LogCapture logs({"quillory_lib"});
  defer_worker = true;
  script = {seen("old", 5, 999), seen("new", 6, kTargetPid)};
  capture();
  capture();
  EXPECT_EQ(thread_names.size(), 1u);
  EXPECT_EQ(logs.count("debug|[SELECTION_CAPTURE] Ignoring capture while another capture is in flight"), 1);
  // Taking the body out empties the slot, which the third capture then fills with its own.
  std::exchange(deferred, nullptr)();
  EXPECT_EQ(events, std::vector<std::string>{"capture-selection-as-note|new"});
  // Once it has finished the next one is admitted.
  capture();
  EXPECT_EQ(thread_names.size(), 2u);
}

TEST_F(CaptureFixture, AWorkerThatCannotStartReopensTheGate) {
  cliptest::LogCapture logs({"quillory_lib"});
  defer_worker = true;
  start_error = "Resource temporarily unavailable";
  capture();
  // No body ran that could have cleared the flag, so the failed start itself has to do it.
  // Otherwise later captures would be refused as if one were still running.
  EXPECT_FALSE(gate_state().in_flight);
  EXPECT_EQ(logs.count("warning|[SELECTION_CAPTURE] Failed to start native selection capture worker: Resource"), 1);
}

// A page that did not get the event will not acknowledge it. Were the count left at 1, a later
// quiesce would wait for an answer until its deadline.
TEST_F(CaptureFixture, AFailedEmissionLeavesNothingOwed) {
  cliptest::LogCapture logs({"quillory_lib"});
  emit_error = "no page";
  script = {seen("old", 5, 999), seen("new", 6, kTargetPid)};
  capture();
  EXPECT_EQ(gate_state().pending_renderer_acks, 0u);
  EXPECT_EQ(logs.count("error|[SELECTION_CAPTURE] Failed to emit capture-selection-as-note: no page"), 1);
}

TEST_F(CaptureFixture, TheWorkerNeverNeedsTheNativeSetupLock) {
  // The shortcut handler holds NATIVE_SETUP_LOCK while it admits the capture;
  // the worker must finish without it.
  script = {seen("old", 5, 999), seen("new", 6, kTargetPid)};
  auto d = deps();
  std::promise<void> finished;
  // A real thread is needed here: the inline start would run the body on the thread that already
  // holds the lock and could not show whether another thread gets by without it.
  d.start = [&](const std::string&, std::function<void()> body) -> fw::Status {
    std::thread([&, body = std::move(body)] {
      body();
      finished.set_value();
    }).detach();
    return fw::ok_status();
  };
  // Held until the test ends, so a worker that wanted this lock would block and the five-second
  // wait below would report a timeout.
  std::lock_guard held(NATIVE_SETUP_LOCK);
  capture_selection_as_note(d);
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(events, std::vector<std::string>{"capture-selection-as-note|new"});
}

// A terminal takes Ctrl+C as an interrupt: its selection is read from
// PRIMARY, owned by the target's own process, and put on the clipboard.
TEST_F(CaptureFixture, ATerminalsSelectionIsReadFromPrimaryWithoutAnyKey) {
  const std::string kTaken =
      "Another app has taken the terminal's selection; select the text in the terminal again before capturing it as "
      "a Note [selection-taken]";
  const std::string kTooLarge =
      "The text selected in the terminal is too large to capture as a Note (over 16 MiB) [too-large]";
  const auto terminal = target_keys_for(WindowClass{"xterm", "XTerm"}, std::nullopt);
  const auto unknown = target_keys_for(std::nullopt, std::nullopt);
  // GNOME Console of another user: /proc does not show whether it is a terminal.
  const auto unreadable = target_keys_for(WindowClass{"kgx", "org.gnome.Console"}, std::nullopt);
  // One terminal capture: the keys chosen for the window, the successive answers of read_primary,
  // and the time on the fake clock that the capture should take.
  struct Case {
    const char* name;
    TargetKeys keys;
    std::vector<PrimarySelection> reads;  // the last one repeats
    std::string event;                    // the Note's text, or the error
    std::chrono::milliseconds elapsed;
    bool captured;
  };
  // A usable selection is taken on the first read at 0 ms, or at 20 ms when the first read finds
  // nothing. Blank, missing or foreign selections are watched for the full 750 ms, as the user may
  // still select something. If another process owns PRIMARY at the end, the error says so instead
  // of reporting a plain timeout. Text over the size limit fails at once, without waiting for a
  // smaller selection.
  const std::vector<Case> cases = {
      {"selected", terminal, {{"  ls -la\n", true, kTargetPid}}, "  ls -la\n", 0ms, true},
      {"selected a moment later", terminal, {{}, {"word", true, kTargetPid}}, "word", 20ms, true},
      {"a window of unknown kind", unknown, {{"word", true, kTargetPid}}, "word", 0ms, true},
      {"an unlisted window whose process is unreadable", unreadable, {{"word", true, kTargetPid}}, "word", 0ms, true},
      {"taken by another process", terminal, {{std::nullopt, true, 999}}, kTaken, 750ms, false},
      {"owner unknown", terminal, {{std::nullopt, true, std::nullopt}}, kTimedOut, 750ms, false},
      {"white space only", terminal, {{" \t\n", true, kTargetPid}}, kTimedOut, 750ms, false},
      {"nothing selected", terminal, {{}}, kTimedOut, 750ms, false},
      {"too large", terminal, {{std::nullopt, true, kTargetPid, true}}, kTooLarge, 0ms, false},
  };
  for (const auto& c : cases) {
    reset_native_setup();
    events.clear();
    copies.clear();
    observations = 0;
    // The clock runs on from row to row, so each row measures from its own start.
    const auto start = clock.elapsed();
    // A fresh copy for each row, because reading pops entries and the table is const.
    std::deque<PrimarySelection> reads(c.reads.begin(), c.reads.end());
    std::vector<std::string> written;
    auto d = deps();
    d.keys = [&](const ExternalAppTarget& target, Deadline) {
      EXPECT_EQ(target, kTarget);
      return c.keys;
    };
    d.read_primary = [&](const ExternalAppTarget& target, Deadline) {
      // Asked for the target's selection only: another app's is never copied.
      EXPECT_EQ(target, kTarget);
      auto next = reads.front();
      if (reads.size() > 1) reads.pop_front();
      return next;
    };
    d.write_clipboard = [&](const std::string& text) -> fw::Status {
      written.push_back(text);
      return fw::ok_status();
    };
    capture_selection_as_note(d);
    EXPECT_TRUE(copies.empty()) << c.name << ": no copy key may reach a terminal";
    // PRIMARY names its owner directly, so this path needs no clipboard snapshot to compare with.
    EXPECT_EQ(observations, 0) << c.name;
    EXPECT_EQ(clock.elapsed() - start, c.elapsed) << c.name;
    if (c.captured) {
      EXPECT_EQ(events, std::vector<std::string>{"capture-selection-as-note|" + c.event}) << c.name;
      // The clipboard gets the same untrimmed text as the page, once. For the first row that is "
      // ls -la\n", spaces and newline included.
      EXPECT_EQ(written, std::vector<std::string>{c.event}) << c.name;
    } else {
      EXPECT_EQ(events, std::vector<std::string>{"selection-capture-error|" + c.event}) << c.name;
      EXPECT_TRUE(written.empty()) << c.name;
    }
    EXPECT_FALSE(gate_state().in_flight) << c.name;
  }
}

// A window whose process cannot be read, with a class that names no
// terminal: its own PRIMARY selection is taken without a key; only when it
// owns none (Qt's keyboard selections) does Ctrl+C go in.
TEST_F(CaptureFixture, AWindowOfUnknownKindIsReadFromItsPrimaryBeforeAnyCopyKey) {
  const auto keys = target_keys_for(WindowClass{"featherpad", "FeatherPad"}, std::nullopt);
  // The rows below depend on this. With a known kind the capture would take another path, and the
  // expected key counts would say nothing about the fallback.
  ASSERT_TRUE(keys.kind_unknown);
  struct Case {
    const char* name;
    PrimarySelection primary;
    std::size_t copies;
    std::string event;
  };
  // A usable PRIMARY text gives "picked" with no key sent. In the other rows one key goes out and
  // the clipboard watch sees owner 5 become 6, which gives "copied". A blank or foreign selection
  // thus leads on to the key here, where a terminal would wait for its deadline.
  const std::vector<Case> cases = {
      {"its own selection", {"picked", true, kTargetPid}, 0, "picked"},
      {"another app's selection", {std::nullopt, true, 999}, 1, "copied"},
      {"white space only", {" \n", true, kTargetPid}, 1, "copied"},
      {"no selection", {}, 1, "copied"},
  };
  for (const auto& c : cases) {
    reset_native_setup();
    events.clear();
    copies.clear();
    script = {seen("old", 5, 999), seen("copied", 6, kTargetPid)};
    std::vector<std::string> written;
    auto d = deps();
    d.keys = [&](const ExternalAppTarget&, Deadline) { return keys; };
    d.read_primary = [&](const ExternalAppTarget&, Deadline) { return c.primary; };
    d.write_clipboard = [&](const std::string& text) -> fw::Status {
      written.push_back(text);
      return fw::ok_status();
    };
    capture_selection_as_note(d);
    EXPECT_EQ(copies.size(), c.copies) << c.name;
    EXPECT_EQ(events, std::vector<std::string>{"capture-selection-as-note|" + c.event}) << c.name;
    // A copy key puts the text on the clipboard itself.
    EXPECT_EQ(written, c.copies ? std::vector<std::string>{} : std::vector<std::string>{c.event}) << c.name;
    EXPECT_FALSE(gate_state().in_flight) << c.name;
  }
}

// ---- acknowledgement, quiesce and the page reload -----------------------

struct GateFixture : ::testing::Test {
  void SetUp() override { reset_native_setup(); }
  void TearDown() override { reset_native_setup(); }
  // Sets the count instead of adding to it, as if n events had been emitted and none answered.
  static void owe(std::uint64_t n) {
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    SELECTION_CAPTURE_GATE.state.pending_renderer_acks = n;
  }
  // The async policy forces a separate thread, so the test can change the gate while the quiesce
  // waits. Callers have to keep the future: destroying it blocks until the quiesce returns.
  static auto quiesce_async(std::chrono::milliseconds limit = kNativeQuiesceLimit) {
    return std::async(std::launch::async, [limit] { return quiesce_native_selection_capture(limit); });
  }
};

// With nothing owed, an acknowledgement logs a warning and leaves the unsigned count at 0, where a
// plain decrement would wrap to a huge number. From 2, one answer of false and one of true bring
// it to 1 and then 0, since either shows that the page received the event.
TEST_F(GateFixture, AcknowledgementsLowerTheCountWhetherOrNotANoteWasKept) {
  cliptest::LogCapture logs({"quillory_lib"});
  EXPECT_TRUE(acknowledge_selection_capture(true));
  EXPECT_EQ(logs.count("warning|[SELECTION_CAPTURE] Ignoring renderer acknowledgement with no pending event"), 1);
  EXPECT_EQ(gate_state().pending_renderer_acks, 0u);

  owe(2);
  EXPECT_TRUE(acknowledge_selection_capture(false));
  EXPECT_EQ(logs.count("warning|[SELECTION_CAPTURE] Renderer received capture but did not persist a Note"), 1);
  EXPECT_EQ(gate_state().pending_renderer_acks, 1u);
  EXPECT_TRUE(acknowledge_selection_capture(true));
  EXPECT_EQ(gate_state().pending_renderer_acks, 0u);
}

TEST_F(GateFixture, QuiesceWaitsForTheAcknowledgementWithoutHoldingNativeSetup) {
  owe(1);
  auto quiesce = quiesce_async();
  std::this_thread::sleep_for(100ms);
  // A zero wait just polls the future. A timeout here shows the quiesce is still held back by the
  // one owed answer.
  EXPECT_EQ(quiesce.wait_for(0ms), std::future_status::timeout);
  {
    // The close is done and the lock free again while the quiesce waits.
    std::unique_lock lock(NATIVE_SETUP_LOCK, std::try_to_lock);
    // Must hold before the next line, because NATIVE_SETUP_CLOSED is read under this lock. With
    // try_to_lock a held lock fails the test instead of hanging it.
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_TRUE(NATIVE_SETUP_CLOSED);
  }
  acknowledge_selection_capture(true);
  ASSERT_EQ(quiesce.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(quiesce.get());
  EXPECT_FALSE(gate_state().accepting);
}

// Runs on the real clock with the default limit; the upper bound of four seconds leaves room for a
// slow machine. The failed attempt does not spoil the next one: once the answer is in, a second
// call succeeds, and it alone logs the quiesced line.
TEST_F(GateFixture, QuiesceGivesUpAfterTwoSecondsAndALaterCallSucceeds) {
  cliptest::LogCapture logs({"quillory_lib"});
  owe(1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(quiesce_native_selection_capture(),
            fw::Status("Native selection capture did not quiesce before the shutdown deadline"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(logs.count("warning|[SELECTION_CAPTURE] Renderer acknowledgement deadline elapsed"), 1);
  acknowledge_selection_capture(true);
  EXPECT_TRUE(quiesce_native_selection_capture());
  EXPECT_EQ(logs.count("info|[SELECTION_CAPTURE] Native selection capture quiesced"), 1);
}

TEST_F(GateFixture, QuiesceWaitsForARunningCaptureAndThenRefusesNewOnes) {
  {
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    SELECTION_CAPTURE_GATE.state.in_flight = true;
  }
  auto quiesce = quiesce_async();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quiesce.wait_for(0ms), std::future_status::timeout);
  // Stands in for the end of a worker: it clears the flag set above and has to wake the waiting
  // quiesce, which gets one second to return.
  finish_selection_capture_worker();
  ASSERT_EQ(quiesce.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(quiesce.get());

  cliptest::LogCapture logs({"quillory_lib"});
  // Setting start alone is enough, since a closed gate refuses the capture before any other step
  // is needed. The log line is the same as for a capture in flight, though none is running now.
  SelectionCaptureDeps d;
  d.start = [](const std::string&, std::function<void()>) -> fw::Status {
    ADD_FAILURE() << "no worker may start after the quiesce";
    return fw::ok_status();
  };
  capture_selection_as_note(d);
  EXPECT_EQ(logs.count("[SELECTION_CAPTURE] Ignoring capture while another capture is in flight"), 1);
}

TEST_F(GateFixture, APageReloadReleasesCapturesThatCanNeverBeAcknowledged) {
  cliptest::LogCapture logs({"quillory_lib"});
  // A capture reached a page that then reloaded: nobody will answer it, so
  // the quiesce keeps failing...
  emit_selection_capture_event([](const std::string&, fw::Json) { return fw::ok_status(); }, "lost");
  // The emitter reported success, so one answer is owed. The second call shows that running into
  // the deadline does not write the debt off.
  EXPECT_EQ(quiesce_native_selection_capture(150ms), fw::Status(kQuiesceDeadlineText));
  EXPECT_EQ(quiesce_native_selection_capture(150ms), fw::Status(kQuiesceDeadlineText));

  // ...until the new page starts loading, which also wakes a waiting quiesce.
  auto waiting = quiesce_async();
  std::this_thread::sleep_for(50ms);
  // Returns how many answers were dropped. The quiesce has a two-second limit, so finishing within
  // the one second below means it was woken and did not just run out of time.
  EXPECT_EQ(drop_unacknowledged_selection_captures(), 1u);
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(logs.count("warning|[SELECTION_CAPTURE] Renderer page load started; dropping 1 unacknowledged"), 1);

  // Nothing owed: a later page load drops nothing and logs nothing.
  EXPECT_EQ(drop_unacknowledged_selection_captures(), 0u);
  // Still the one line from the first drop.
  EXPECT_EQ(logs.count("dropping"), 1);
}

}  // namespace
