/*
 * Sends clipboard reads through run_clipboard_read_with_timeout and checks the answer when the
 * reader is quick, slow, throws, is dropped unrun or gets no thread. The tests share one gate that
 * admits a single read at a time, so each must leave it open: a gate left closed makes the next
 * poll read fail as in flight. A CountingStarter sits between a read and the real thread starter
 * to count the launches or refuse them. The last test leaves the gate aside and takes image
 * fingerprints from a fake clipboard.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "clipboard/bounded_read.h"
#include "clipboard/clipboard.h"
#include "test_support.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Read threads may outlive a test, so the gate they reopen must too.
ClipboardReadGate& test_gate() {
  static ClipboardReadGate& gate = *new ClipboardReadGate;
  return gate;
}

struct CountingStarter {
  // Shared because starter() hands out closures that may be copied: every copy counts into the
  // number the test reads.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::optional<std::string> fail_with;

  ThreadStarter starter() const {
    // The closure copies fail_with, so it must be set before starter() is called; a later change
    // would not reach it.
    return [started = started, fail = fail_with](const std::string& name, std::function<void()> body) -> fw::Status {
      EXPECT_EQ(name, kPollReadThreadName);
      if (fail) return *fail;
      // Counted after the refusal check, so the count holds only the launches that were let
      // through.
      ++*started;
      return default_thread_starter()(name, std::move(body));
    };
  }
};

ClipboardReadOptions options(const CountingStarter& starter) {
  ClipboardReadOptions o;
  o.gate = &test_gate();
  o.start = starter.starter();
  return o;
}

// Polls because after a timeout the worker reopens the gate from its own thread, at a moment the
// caller cannot see. The 5 s cap turns a stuck worker into a failure instead of a hang.
void wait_until_gate_open() {
  const auto deadline = Steady::now() + 5s;
  while (test_gate().state().poll_read_in_flight && Steady::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(test_gate().state().poll_read_in_flight);
}

TEST(BoundedRead, AnswerPassesThroughUnchangedAndReopensTheGate) {
  CountingStarter starter;
  auto ok = run_clipboard_read_with_timeout([] { return fw::Result<std::string>("abc"); }, options(starter));
  EXPECT_EQ(ok.value(), "abc");
  auto miss = run_clipboard_read_with_timeout(
      [] { return fw::Result<std::string>::fail(clipboard_text::kContentNotAvailable); }, options(starter));
  EXPECT_EQ(miss.error(), clipboard_text::kContentNotAvailable);
  // Checked without waiting: the gate must already be open when the answer reaches the caller.
  EXPECT_FALSE(test_gate().state().poll_read_in_flight);
  EXPECT_EQ(*starter.started, 2);
}

TEST(BoundedRead, SlowReaderTimesOutAndKeepsTheGateClosedUntilItEnds) {
  CountingStarter starter;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  const auto begun = Steady::now();
  auto slow = run_clipboard_read_with_timeout(
      [released] {
        // 600 ms outlasts the 500 ms after which the caller is expected to give up, so this thread
        // is still in the reader when the timeout is reported.
        released.wait_for(600ms);
        return fw::Result<std::string>("late");
      },
      options(starter));
  const auto waited = Steady::now() - begun;
  EXPECT_EQ(slow.error(), read_text::kTimedOut);
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 900ms);

  auto meanwhile = run_clipboard_read_with_timeout([] { return fw::Result<std::string>("x"); }, options(starter));
  EXPECT_EQ(meanwhile.error(), read_text::kInFlight);
  EXPECT_EQ(*starter.started, 1);

  release->set_value();
  wait_until_gate_open();
  EXPECT_EQ(run_clipboard_read_with_timeout([] { return fw::Result<std::string>("x"); }, options(starter)).value(),
            "x");
}

TEST(BoundedRead, ThrowingReaderIsReportedAsPanicked) {
  CountingStarter starter;
  // An exception leaving a thread's function would end the whole process, so the worker has to
  // turn it into an answer.
  auto answer = run_clipboard_read_with_timeout([]() -> fw::Result<std::string> { throw std::runtime_error("boom"); },
                                                options(starter));
  EXPECT_EQ(answer.error(), read_text::kPanicked);
  EXPECT_FALSE(test_gate().state().poll_read_in_flight);
}

TEST(BoundedRead, ThreadThatNeverRunsTheReaderIsDisconnected) {
  auto o = options(CountingStarter{});
  o.start = [](const std::string&, std::function<void()> body) -> fw::Status {
    body = nullptr;  // dropped without running
    return fw::ok_status();
  };
  EXPECT_EQ(run_clipboard_read_with_timeout([] { return fw::Result<std::string>("x"); }, o).error(),
            read_text::kDisconnected);
  test_gate().finish_read_worker();  // that body would have reopened it
}

TEST(BoundedRead, StartFailureGivesItsTextAndReopensTheGate) {
  CountingStarter starter;
  starter.fail_with = "Resource temporarily unavailable";
  auto answer = run_clipboard_read_with_timeout([] { return fw::Result<std::string>("x"); }, options(starter));
  // The body never ran and so could not reopen the gate; the failed start must do that itself.
  EXPECT_EQ(answer.error(), "Failed to start clipboard read worker: Resource temporarily unavailable");
  EXPECT_FALSE(test_gate().state().poll_read_in_flight);
}

TEST(BoundedRead, SelectionPriorityRefusesPollReadsWithoutStartingAThread) {
  CountingStarter starter;
  {
    // The reservation lives as long as the guard, so the end of this block gives it up and the
    // poll read after it is admitted.
    auto guard = test_gate().reserve_selection_priority();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(run_clipboard_read_with_timeout([] { return fw::Result<std::string>("x"); }, options(starter)).error(),
                read_text::kInFlight);
    }
    EXPECT_EQ(*starter.started, 0);
    // The capture's own read is still admitted.
    EXPECT_TRUE(test_gate().admit_read_until(Steady::now()));
    // An admission made by hand has no worker behind it, so the test must end it itself.
    test_gate().finish_read_worker();
  }
  EXPECT_FALSE(test_gate().state().selection_priority_reserved);
  EXPECT_TRUE(run_clipboard_read_with_timeout([] { return fw::Result<std::string>("x"); }, options(starter)).ok());
}

TEST(BoundedRead, CaptureReadWaitsForARunningReadUntilItsDeadline) {
  // Closes the gate without any thread, standing in for a running read. The first wait below runs
  // out after 30 ms; the second is let in once the finisher reopens the gate.
  ASSERT_TRUE(test_gate().try_admit_poll_read());
  EXPECT_FALSE(test_gate().admit_read_until(Steady::now() + 30ms));
  auto finisher = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(20ms);
    test_gate().finish_read_worker();
  });
  EXPECT_TRUE(test_gate().admit_read_until(Steady::now() + 5s));
  finisher.get();
  // Gives back the admission won by the second wait, or the shared gate would stay closed for
  // later tests.
  test_gate().finish_read_worker();
}

TEST(BoundedRead, ImageReaderAnswersOnlyTheFingerprintPart) {
  auto world = std::make_shared<cliptest::FakeClipboardWorld>();
  Clipboard clipboard{std::unique_ptr<ClipboardBackend>(std::make_unique<cliptest::FakeBackend>(world))};
  EXPECT_EQ(read_clipboard_image_fingerprint(clipboard).error(), clipboard_text::kContentNotAvailable);
  // One pixel needs 1*1*4 = 4 bytes, and that byte count is the third field of the part.
  world->image = ClipboardImage{1, 1, {1, 2, 3, 4}};
  EXPECT_EQ(read_clipboard_image_fingerprint(clipboard).value().rfind("image:1x1:4:", 0), 0u);
  world->image = ClipboardImage{1, 1, {1, 2, 3}};  // short data: no part, not a failure
  EXPECT_EQ(read_clipboard_image_fingerprint(clipboard).value(), "");
}

}  // namespace
}  // namespace quillory
