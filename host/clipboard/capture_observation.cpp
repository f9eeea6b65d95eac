/*
 * Takes one snapshot of the clipboard before a deadline: the text first, then the owner window and
 * its pid. The text read passes the shared gate and runs on a worker, while the two X11 queries
 * run one after the other under a single in-flight flag. A failed text read fails the whole
 * observation, but a query without an answer only leaves its field empty. The caller waits on
 * futures and may leave early, so the query threads share ownership of their promise.
 */
#include "clipboard/capture_observation.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "clipboard/clipboard.h"
#include "clipboard/fingerprint.h"
#include "framework/app.h"

namespace quillory {

// Allocated and not destroyed, so a query thread still running at process exit can clear the flag.
std::atomic<bool>& X11_QUERY_IN_FLIGHT = *new std::atomic<bool>(false);

namespace {

using Answer = std::optional<std::uint32_t>;

bool time_left(const Clock& clock, Deadline deadline) {
  return remaining_until(deadline, clock) > std::chrono::nanoseconds::zero();
}

}  // namespace

ObservationDeps observation_deps(fw::App& app) {
  ObservationDeps deps;
  // The read may answer late, on its own thread: it holds the clipboard, not the App.
  deps.read_text = [clipboard = app.try_state<Clipboard>()]() -> fw::Result<std::string> {
    if (!clipboard) throw std::runtime_error("clipboard component is not registered");
    return read_clipboard_text(*clipboard);
  };
  return deps;
}

std::optional<std::uint32_t> run_x11_query_until(const ObservationDeps& deps, const X11Query& query,
                                                 Deadline deadline) {
  auto& in_flight = *deps.x11_query_in_flight;
  if (!time_left(*deps.clock, deadline)) return std::nullopt;
  bool idle = false;
  if (!in_flight.compare_exchange_strong(idle, true)) return std::nullopt;
  // The deadline may pass between the first check and the claim. The flag is then given back here,
  // as no thread will do it.
  if (!time_left(*deps.clock, deadline)) {
    in_flight.store(false, std::memory_order_release);
    return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto body = [promise, query, display = deps.display, deadline, flag = &in_flight] {
    Answer value;
    try {
      value = query(display, deadline);
    } catch (...) {
    }
    // Cleared before the answer is published: a caller woken by the owner answer starts the pid
    // query at once and could otherwise find the flag still taken.
    flag->store(false, std::memory_order_release);
    promise->set_value(value);
  };
  if (!deps.start(kX11QueryThreadName, std::move(body))) {
    in_flight.store(false, std::memory_order_release);
    return std::nullopt;
  }
  // Leaving here keeps the flag set until the late query ends, and queries asked meanwhile return
  // nothing at once.
  if (answer.wait_for(remaining_until(deadline, *deps.clock)) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

fw::Result<ClipboardCaptureObservation> read_clipboard_capture_observation(const ObservationDeps& deps,
                                                                           Deadline deadline) {
  using R = fw::Result<ClipboardCaptureObservation>;
  const Clock& clock = *deps.clock;
  auto& gate = *deps.gate;
  if (!time_left(clock, deadline)) return R::fail(read_text::kTimedOut);

  if (!gate.admit_read_until(deadline)) return R::fail(read_text::kInFlight);
  if (!time_left(clock, deadline)) {
    // No worker has been started yet, so the admission is given back here.
    gate.finish_read_worker();
    return R::fail(read_text::kTimedOut);
  }
  auto started = start_clipboard_read_worker(gate, deps.start, kSelectionReadThreadName, deps.read_text);
  if (!started) return R::fail(started.error());

  // Never joined: a read that answers late finds nobody waiting.
  auto& answer = started.value();
  if (answer.wait_for(remaining_until(deadline, clock)) != std::future_status::ready) {
    return R::fail(read_text::kTimedOut);
  }
  ClipboardCaptureObservation observation;
  try {
    auto read = answer.get();
    // An expected miss falls through with the text absent, and the owner is still looked up.
    if (read) {
      observation.text = std::move(read.value());
    } else if (!is_expected_clipboard_content_miss(read.error())) {
      return R::fail(read.error());
    }
  } catch (const std::future_error&) {
    return R::fail(read_text::kDisconnected);
  }
  if (!time_left(clock, deadline)) return R::fail(read_text::kTimedOut);

  observation.owner_window = run_x11_query_until(deps, deps.owner_query, deadline);
  observation.source_pid = run_x11_query_until(deps, deps.pid_query, deadline);
  // Past the deadline the text is dropped too, even when both queries answered.
  if (!time_left(clock, deadline)) return R::fail(read_text::kTimedOut);
  return observation;
}

}  // namespace quillory
