/*
 * Takes the text selected in another application and hands it to the page as an event, within one
 * deadline per capture. capture_selection_as_note admits a capture through SELECTION_CAPTURE_GATE
 * and starts a worker, which finds the target, then reads its PRIMARY selection or sends a copy
 * key and watches the clipboard. Each text sent raises a count of owed acknowledgements, which the
 * page lowers. Quiescing shuts the gate and waits until no worker runs and nothing is owed, so
 * code that lowers either must notify SELECTION_CAPTURE_GATE_DRAIN.
 */
#include "clipboard/selection_capture.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "clipboard/clipboard.h"
#include "common/app_threads.h"
#include "common/host_log.h"
#include "common/native_setup.h"
#include "framework/app.h"

namespace quillory {
namespace {

bool is_white_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text alone, or {"message": text, "kind": kind} for a failure the page
// tells apart.
void emit_capture_error(const EventEmitter& emit, const fw::Status& failure) {
  fw::Json payload(failure.error());
  if (!failure.kind().empty()) payload = fw::Json({{"message", failure.error()}, {"kind", failure.kind()}});
  // Nobody else to tell when this fails.
  (void)emit(kSelectionCaptureErrorEvent, std::move(payload));
}

fw::Status capture_timed_out() { return fw::Status::fail(capture_text::kTimedOut, clipboard_kind::kCaptureTimedOut); }

bool is_new_selection(const ClipboardCaptureObservation& before, const ClipboardCaptureObservation& after,
                      const ExternalAppTarget& target) {
  if (!after.text || is_blank_text(*after.text)) return false;
  if (!after.source_pid || *after.source_pid != target.pid) return false;
  bool owner_changed = before.owner_window && after.owner_window && *before.owner_window != *after.owner_window;
  // Copying "abc" over an existing "abc" counts only when the owner window moved, say from 5 to 9.
  // With the same window and the same text, nothing shows that a copy happened, and the watch goes
  // on.
  return owner_changed || !before.text || *before.text != *after.text;
}

// Re-reads the clipboard until a new selection from the target shows up or
// the deadline passes.
std::optional<std::string> watch_for_new_selection(const SelectionCaptureDeps& deps, const ExternalAppTarget& target,
                                                   const ClipboardCaptureObservation& before, Deadline deadline) {
  auto log = host_log();
  bool read_failure_logged = false;
  while (true) {
    auto left = remaining_until(deadline, *deps.clock);
    // The last sleep is cut to the time left: with 13 ms to go it sleeps 13, not 20. Less than a
    // millisecond truncates to zero and ends the watch.
    auto step = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left), kSelectionCaptureRereadStep);
    if (step <= std::chrono::milliseconds::zero()) return std::nullopt;
    deps.clock->sleep_for(step);
    auto after = deps.observe(deadline);
    if (!after) {
      if (after.error() == read_text::kTimedOut) {
        log->warn("[SELECTION_CAPTURE] Clipboard read timed out after native copy");
        return std::nullopt;
      }
      // Failures other than a timeout are retried until the deadline, so only the first is logged;
      // one line per 20 ms step would flood the log.
      if (!read_failure_logged) {
        log->warn("[SELECTION_CAPTURE] Clipboard read failed after native copy: {}", after.error());
        read_failure_logged = true;
      }
      continue;
    }
    if (is_new_selection(before, after.value(), target)) return std::move(*after.value().text);
  }
}

// A terminal's selection is its PRIMARY selection: read without any key
// (Ctrl+C would interrupt the program running in it), re-read until the
// target owns a non-blank one or the deadline passes. Answers the last read.
PrimarySelection read_terminal_selection(const SelectionCaptureDeps& deps, const ExternalAppTarget& target,
                                         Deadline deadline) {
  PrimarySelection last;
  while (true) {
    auto primary = deps.read_primary ? deps.read_primary(target, deadline) : PrimarySelection{};
    if (primary.text && !is_blank_text(*primary.text) && primary.owner_pid == target.pid) return primary;
    // Read whole and refused: reading it again would not make it smaller.
    if (primary.too_large) return primary;
    // A read cut short by the deadline may not have learnt the owner: the
    // one before it still says who holds the selection.
    if (primary.owner_pid || !last.owner_pid) last = std::move(primary);
    auto left = remaining_until(deadline, *deps.clock);
    auto step = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left), kSelectionCaptureRereadStep);
    if (step <= std::chrono::milliseconds::zero()) return last;
    deps.clock->sleep_for(step);
  }
}

// Why a terminal's selection could not be had.
fw::Status terminal_failure(const PrimarySelection& last, const ExternalAppTarget& target) {
  if (last.too_large)
    return fw::Status::fail(capture_text::kTerminalSelectionTooLarge, clipboard_kind::kCaptureTooLarge);
  // Only a known owner other than the target counts as taken. No owner, an unknown pid, or the
  // target holding blank text all end as a timeout.
  if (last.owned && last.owner_pid && *last.owner_pid != target.pid)
    return fw::Status::fail(capture_text::kTerminalSelectionTaken, clipboard_kind::kCaptureSelectionTaken);
  return capture_timed_out();
}

}  // namespace

bool is_blank_text(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as content, not as white space.
    if (i + length > text.size()) return false;
    // The mask keeps the payload bits of the lead byte. For E3 80 80 the length is 3, the mask
    // 0x0F and the start value 3; two shifts by 6 give 0x3000, the ideographic space.
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space_code_point(c)) return false;
    i += length;
  }
  return true;
}

SelectionCaptureDeps selection_capture_deps(ClipboardReader read_text, EventEmitter emit, const XdotoolEnv& xdotool) {
  ObservationDeps observation;
  observation.read_text = std::move(read_text);
  observation.clock = xdotool.runner.clock;
  SelectionCaptureDeps deps;
  // The functions hold their own copies of the xdotool settings, because the worker runs them
  // after this call has returned. The clock is shared by pointer and has to outlive the worker.
  deps.target = [xdotool](Deadline deadline) { return selection_capture_target(deadline, xdotool); };
  deps.observe = [observation](Deadline deadline) { return read_clipboard_capture_observation(observation, deadline); };
  deps.send_copy = [xdotool](const ExternalAppTarget& target, Deadline deadline) {
    return send_copy_shortcut(target, deadline, xdotool);
  };
  deps.keys = [xdotool](const ExternalAppTarget& target, Deadline deadline) {
    return target_keys(xdotool, target, deadline);
  };
  deps.read_primary = [](const ExternalAppTarget& target, Deadline deadline) {
    return read_primary_text_until(std::nullopt, deadline, target.pid);
  };
  deps.emit = std::move(emit);
  deps.clock = xdotool.runner.clock;
  return deps;
}

SelectionCaptureDeps selection_capture_deps(fw::App& app, const XdotoolEnv& xdotool) {
  // A read thread may answer after the capture gave up on it, so it holds the
  // clipboard itself, never the App.
  auto clipboard = app.try_state<Clipboard>();
  auto deps = selection_capture_deps(
      [clipboard]() -> fw::Result<std::string> {
        if (!clipboard) throw std::runtime_error("clipboard component is not registered");
        return read_clipboard_text(*clipboard);
      },
      [&app](const std::string& event, fw::Json payload) { return app.emit(event, std::move(payload)); }, xdotool);
  deps.write_clipboard = [clipboard](const std::string& text) -> fw::Status {
    if (!clipboard) return std::string("clipboard component is not registered");
    return clipboard->write_text(text);
  };
  // The worker emits through the App: joined before the App goes.
  deps.start = app_threads().starter();
  return deps;
}

// Owed once for each admitted capture, also when its thread could not start. Without it in_flight
// stays set, later captures are ignored and a quiesce runs into its limit.
void finish_selection_capture_worker() {
  std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
  SELECTION_CAPTURE_GATE.state.in_flight = false;
  SELECTION_CAPTURE_GATE_DRAIN.notify_all();
}

bool acknowledge_selection_capture_renderer_event() {
  std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
  auto& pending = SELECTION_CAPTURE_GATE.state.pending_renderer_acks;
  // An acknowledgement can arrive after a page load has already dropped its capture; it must not
  // take the count below zero.
  if (pending == 0) return false;
  --pending;
  SELECTION_CAPTURE_GATE_DRAIN.notify_all();
  return true;
}

std::uint64_t drop_unacknowledged_selection_captures() {
  std::uint64_t dropped = 0;
  {
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    dropped = std::exchange(SELECTION_CAPTURE_GATE.state.pending_renderer_acks, 0);
    if (dropped) SELECTION_CAPTURE_GATE_DRAIN.notify_all();
  }
  if (dropped) {
    host_log()->warn(
        "[SELECTION_CAPTURE] Renderer page load started; dropping {} unacknowledged selection capture handoff(s)",
        dropped);
  }
  return dropped;
}

void emit_selection_capture_event(const EventEmitter& emit, const std::string& text) {
  {
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    // The page may answer before emit returns. Counted only afterwards, that answer would find
    // nothing owed, and the count would then stay raised and hold up a quiesce.
    ++SELECTION_CAPTURE_GATE.state.pending_renderer_acks;
  }
  // A failed emit brings no answer from the page, so the count is taken back here. The gate must
  // be free by now, since the acknowledgement locks the same mutex.
  if (auto sent = emit(kCaptureSelectionEvent, fw::Json(text)); !sent) {
    acknowledge_selection_capture_renderer_event();
    host_log()->error("[SELECTION_CAPTURE] Failed to emit {}: {}", kCaptureSelectionEvent, sent.error());
  }
}

fw::Status send_copy_shortcut(const ExternalAppTarget& target, Deadline deadline, const XdotoolEnv& env) {
  auto still_target = [&]() -> fw::Status {
    auto now = selection_capture_target(deadline, env);
    if (!now) return fw::Status::fail(now.error(), now.kind());
    if (!(now.value() == target))
      return fw::Status::fail(capture_text::kActiveAppChanged, clipboard_kind::kCaptureNoTarget);
    return fw::ok_status();
  };
  if (auto keys_sent = send_keys_to_target(env, "ctrl+c", deadline, "selection capture", still_target); !keys_sent) {
    return keys_sent;
  }
  // The keys have gone out, but with the time used up this still counts as a failure, and the
  // worker starts no watch.
  if (auto late = selection_capture_remaining(deadline, *env.runner.clock); !late) return late;
  host_log()->debug("[NATIVE_COPY] Linux copy triggered successfully via xdotool");
  return fw::ok_status();
}

void run_selection_capture_worker(const SelectionCaptureDeps& deps, Deadline deadline) {
  auto log = host_log();
  std::optional<SelectionClipboardReadPriorityGuard> priority;
  // Each way out of this lambda first tries to send one event, a text or an error. The lambda lets
  // all those early returns share the tail below, which releases the priority and frees the gate.
  [&] {
    auto target = deps.target(deadline);
    if (!target) {
      log->warn("[SELECTION_CAPTURE] Cannot identify external target: {}", target.error());
      return emit_capture_error(deps.emit, fw::Status::fail(target.error(), target.kind()));
    }
    const auto keys = deps.keys ? deps.keys(target.value(), deadline) : TargetKeys{};
    // Three routes follow. An empty copy key means a terminal or something that may be one:
    // PRIMARY is read until the deadline and no key is sent. An unknown kind that still has a copy
    // key gets one PRIMARY read, then the key. Anything else goes straight to the key.
    if (keys.copy.empty()) {
      log->debug(
          keys.terminal
              ? "[SELECTION_CAPTURE] Terminal target: reading its PRIMARY selection instead of sending a copy key"
              : "[SELECTION_CAPTURE] Target of unknown kind: reading its PRIMARY selection instead of sending a "
                "copy key");
      auto last = read_terminal_selection(deps, target.value(), deadline);
      // The read may have ended with an unusable selection, so the conditions are tested again.
      // Good text that came too late is reported as a timeout, not sent.
      const bool captured = last.text && !is_blank_text(*last.text) && last.owner_pid == target.value().pid;
      if (!captured || !selection_capture_remaining(deadline, *deps.clock)) {
        const auto failure = captured ? capture_timed_out() : terminal_failure(last, target.value());
        log->warn("[SELECTION_CAPTURE] No text captured from the terminal: {}", failure.error());
        return emit_capture_error(deps.emit, failure);
      }
      if (deps.write_clipboard) {
        // A failed write is only logged: the text is already in hand and still goes to the page.
        if (auto written = deps.write_clipboard(*last.text); !written) {
          log->warn("[SELECTION_CAPTURE] Could not put the terminal's selection on the clipboard: {}", written.error());
        }
      }
      log->debug("[SELECTION_CAPTURE] Terminal selection captured");
      return emit_selection_capture_event(deps.emit, *last.text);
    }
    if (keys.kind_unknown) {
      // It may be a terminal: its own selection in PRIMARY needs no key.
      auto primary = deps.read_primary ? deps.read_primary(target.value(), deadline) : PrimarySelection{};
      if (primary.text && !is_blank_text(*primary.text) && primary.owner_pid == target.value().pid &&
          selection_capture_remaining(deadline, *deps.clock)) {
        log->info("[SELECTION_CAPTURE] Target of unknown kind: its PRIMARY selection captured without a copy key");
        if (deps.write_clipboard) {
          if (auto written = deps.write_clipboard(*primary.text); !written) {
            log->warn("[SELECTION_CAPTURE] Could not put the selection on the clipboard: {}", written.error());
          }
        }
        return emit_selection_capture_event(deps.emit, *primary.text);
      }
      log->info("[SELECTION_CAPTURE] Target of unknown kind owns no PRIMARY selection: sending the copy key");
    }
    // Taken before the snapshot so that it covers that read and the re-reads after the key. The
    // PRIMARY routes return earlier and never hold it.
    priority.emplace(deps.reserve_read_priority());
    // Has to come before the key. A snapshot taken afterwards could already contain the copied
    // text, and the watch would then see no change and time out.
    auto before = deps.observe(deadline);
    if (!before) {
      log->warn("[SELECTION_CAPTURE] Cannot snapshot clipboard before native copy: {}", before.error());
      return emit_capture_error(deps.emit, fw::Status::fail(before.error(), before.kind()));
    }
    if (auto copied = deps.send_copy(target.value(), deadline); !copied) {
      log->warn("[SELECTION_CAPTURE] Native copy failed: {}", copied.error());
      return emit_capture_error(deps.emit, copied);
    }
    if (!selection_capture_remaining(deadline, *deps.clock)) return emit_capture_error(deps.emit, capture_timed_out());

    auto text = watch_for_new_selection(deps, target.value(), before.value(), deadline);
    if (!text || !selection_capture_remaining(deadline, *deps.clock)) {
      log->warn("[SELECTION_CAPTURE] No new text selection before the capture deadline");
      return emit_capture_error(deps.emit, capture_timed_out());
    }
    log->debug("[SELECTION_CAPTURE] Native copy produced a new text selection");
    emit_selection_capture_event(deps.emit, *text);
  }();
  // Released before the gate is freed, so the next capture cannot be admitted while this one still
  // holds the priority.
  priority.reset();
  finish_selection_capture_worker();
}

void capture_selection_as_note(const SelectionCaptureDeps& deps) {
  {
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    auto& state = SELECTION_CAPTURE_GATE.state;
    // The test and the set share one hold of the mutex, so of two simultaneous calls only one gets
    // through. Unacknowledged captures do not block a new one, so the owed count can exceed one.
    if (!state.accepting || state.in_flight) {
      host_log()->debug("[SELECTION_CAPTURE] Ignoring capture while another capture is in flight");
      return;
    }
    state.in_flight = true;
  }
  // Fixed before the thread starts, so a slow start uses up the budget: with 750 ms and a worker
  // that begins 30 ms late, 720 ms remain. The worker gets its own copy of deps, as the caller's
  // may be gone by then.
  const Deadline deadline = deps.clock->now() + deps.budget;
  if (auto started =
          deps.start(kSelectionCaptureThreadName, [deps, deadline] { run_selection_capture_worker(deps, deadline); });
      !started) {
    finish_selection_capture_worker();
    host_log()->warn("[SELECTION_CAPTURE] Failed to start native selection capture worker: {}", started.error());
  }
}

bool quiesce_selection_capture_workers(std::chrono::milliseconds limit) {
  std::unique_lock gate(SELECTION_CAPTURE_GATE.mutex);
  auto& state = SELECTION_CAPTURE_GATE.state;
  // Cleared before the wait, so no new capture can prolong it. It stays cleared when the limit
  // passes.
  state.accepting = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait lets go of the mutex while it sleeps, so the worker and the page can report. A worker
  // raises the owed count before it clears in_flight, so this test cannot succeed between a
  // capture being sent and being counted.
  return SELECTION_CAPTURE_GATE_DRAIN.wait_until(gate, deadline,
                                                 [&] { return !state.in_flight && state.pending_renderer_acks == 0; });
}

fw::Status acknowledge_selection_capture(bool handled) {
  auto log = host_log();
  // A capture the page could not store is still answered, so the owed count goes down either way;
  // only the log differs.
  if (!handled) log->warn("[SELECTION_CAPTURE] Renderer received capture but did not persist a Note");
  if (!acknowledge_selection_capture_renderer_event()) {
    log->warn("[SELECTION_CAPTURE] Ignoring renderer acknowledgement with no pending event");
  }
  return fw::ok_status();
}

fw::Status quiesce_native_selection_capture(std::chrono::milliseconds limit) {
  {
    // Waits for whoever holds it: a paste, a shortcut dispatch, a polling start.
    std::lock_guard native_setup(NATIVE_SETUP_LOCK);
    // The lock is released before the wait below. Held for up to the whole limit, it would block
    // the shortcut handler and everyone else who takes it.
    NATIVE_SETUP_CLOSED = true;
  }
  auto log = host_log();
  try {
    log->info("[SELECTION_CAPTURE] Quiescing native selection capture");
    if (quiesce_selection_capture_workers(limit)) {
      log->info("[SELECTION_CAPTURE] Native selection capture quiesced");
      return fw::ok_status();
    }
    // A timeout resets nothing: the owed count stands, and a second call waits only for what is
    // left.
    log->warn(
        "[SELECTION_CAPTURE] Renderer acknowledgement deadline elapsed; pending handoffs remain queued for retry");
    return kQuiesceDeadlineText;
  } catch (const std::exception& e) {
    return kQuiesceFailedPrefix + std::string(e.what());
  }
}

}  // namespace quillory
