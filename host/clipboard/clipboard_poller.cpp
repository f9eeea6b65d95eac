/*
 * Polls the clipboard on a thread and tells the page when its fingerprint changes. A poll reads
 * text and image through the shared gate, combines them into one fingerprint and hands it to the
 * delivery state, which repeats an event until the page acknowledges its id and fingerprint. The
 * owner watch's change count lets a poll skip reading when nothing changed. Between polls the loop
 * sleeps until the interval ends, the interval is altered or the owner changes. Starting is done
 * once per process under the native setup lock.
 */
#include "clipboard/clipboard_poller.h"

#include <limits>
#include <stdexcept>

#include "clipboard/bounded_read.h"
#include "clipboard/clipboard.h"
#include "clipboard/fingerprint.h"
#include "common/app_threads.h"
#include "common/host_log.h"
#include "common/native_setup.h"
#include "framework/app.h"

namespace quillory {

std::atomic<bool> CLIPBOARD_POLLING_STARTED{false};
std::atomic<std::uint64_t> NEXT_CLIPBOARD_SOURCE_EVENT_ID{0};
// Allocated and not destroyed, so the poll thread can still read it while the process exits.
ClipboardAcknowledgementStore& ACKNOWLEDGED_CLIPBOARD_SOURCE = *new ClipboardAcknowledgementStore;

fw::Json ClipboardSourceEvent::to_json() const {
  fw::Json payload = fw::Json::object();
  payload["eventId"] = event_id;
  payload["fingerprint"] = fingerprint;
  return payload;
}

fw::Status ClipboardAcknowledgementStore::acknowledge(std::uint64_t event_id, const std::string& fingerprint) {
  // Ids from the counter begin at 1, so 0 cannot name an event.
  if (event_id == 0) return kInvalidEventIdText;
  if (fingerprint.size() > kMaxAcknowledgedFingerprintBytes) return kInvalidFingerprintText;
  for (unsigned char c : fingerprint) {
    if (c > 0x7f) return kInvalidFingerprintText;
  }
  std::lock_guard lock(mutex_);
  // A late acknowledgement is accepted but changes nothing: with 7 stored, 5 returns ok and 7
  // stays. An equal id replaces the stored entry.
  if (newest_ && newest_->event_id > event_id) return fw::ok_status();
  newest_ = ClipboardSourceAcknowledgement{event_id, fingerprint};
  return fw::ok_status();
}

std::optional<ClipboardSourceAcknowledgement> ClipboardAcknowledgementStore::newest() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

std::uint64_t next_clipboard_source_event_id(std::atomic<std::uint64_t>& counter) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t current = counter.load();
  while (true) {
    // Stays at the maximum instead of wrapping to 0, which acknowledge refuses. A failed exchange
    // reloads current, so next is worked out again from the fresh value and concurrent callers
    // below the maximum get different ids.
    const std::uint64_t next = current == kMax ? kMax : current + 1;
    if (counter.compare_exchange_weak(current, next)) return next;
  }
}

std::optional<ClipboardSourceAcknowledgement> acknowledged_clipboard_source_event() {
  return ACKNOWLEDGED_CLIPBOARD_SOURCE.newest();
}

std::optional<ClipboardDeliveryState::Send> ClipboardDeliveryState::observe(
    const std::string& fingerprint, const std::optional<ClipboardSourceAcknowledgement>& acknowledgement) {
  // Id and fingerprint must both match, so an acknowledgement of an event since replaced by a
  // newer one does not settle the newer one.
  if (pending_fingerprint && acknowledgement && acknowledgement->event_id == pending_event_id &&
      acknowledgement->fingerprint == *pending_fingerprint) {
    delivered_fingerprint = *pending_fingerprint;
    pending_fingerprint.reset();
  }
  // Unacknowledged content goes out again under its old id. For example, A is sent as 1, repeated
  // as 1 on the next poll, and goes quiet once the page acknowledges 1 with A.
  if (pending_fingerprint && fingerprint == *pending_fingerprint) return Send{pending_event_id, true};
  // A pending event forces a new one even when the content is back to what was delivered. With A
  // delivered and B pending as 2, a return to A is sent as 3, since the page may already have
  // acted on B.
  if (fingerprint != delivered_fingerprint || pending_fingerprint) {
    pending_event_id = next_id_();
    pending_fingerprint = fingerprint;
    return Send{pending_event_id, false};
  }
  return std::nullopt;
}

bool ClipboardPermissionState::is_permission_like(const std::string& error) {
  std::string lower(error);
  for (char& c : lower) {
    // Only ASCII letters are folded, so the match does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* word : {"permission denied", "removable volume", "sandboxed", "access denied", "not allowed"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void ClipboardPermissionState::record_error(const std::string& error, const std::function<void()>& send) {
  if (!is_permission_like(error)) return;
  // Logged and sent once per spell of errors; read_fingerprint clears the mark after a poll
  // without permission or waiting failures.
  if (!reported) {
    poller_log()->error("[CLIPBOARD_POLLER] Permission error: {}", error);
    send();
    reported = true;
  }
  // Set on repeats too, or the end of this poll would clear the mark and the next one would report
  // again.
  permission_error_in_poll = true;
}

ClipboardPollLoop::ClipboardPollLoop(ClipboardPollerDeps deps) : deps_(std::move(deps)), delivery_(deps_.next_id) {
  if (!deps_.polling) deps_.polling = std::make_shared<PollingState>();
  if (!deps_.threads) deps_.threads = &app_threads();
  // The listeners hold the wake state, not the loop: they may outlive it.
  auto* threads = deps_.threads;
  std::weak_ptr<Wake> weak = wake_;
  deps_.polling->on_change([weak, threads] {
    if (auto wake = weak.lock()) {
      // The count moves before the notify, so a sleeper that wakes finds its condition already
      // true.
      ++wake->interval_changes;
      threads->notify();
    }
  });
  if (deps_.watch_owner) {
    (void)deps_.watch_owner([weak, threads] {
      if (auto wake = weak.lock()) {
        wake->owner_changed.store(true);
        threads->notify();
      }
    });
  }
}

ClipboardPollLoop::~ClipboardPollLoop() {
  // Both listeners are removed here. One already running can only miss the wake state, as it holds
  // a weak pointer.
  deps_.polling->on_change(nullptr);
  if (deps_.watch_owner) (void)deps_.watch_owner(nullptr);
}

// Sorts one read into a part, nothing, or a failure. Empty values and expected misses count as
// nothing rather than failure, so a clipboard that holds only text does not make the image read
// spoil the poll.
ClipboardPollLoop::ReadOutcome ClipboardPollLoop::classify(const fw::Result<std::string>& read, bool image) {
  if (read) {
    // A successful read of either kind lets the next panic be logged again.
    panic_logged_ = false;
    const auto& value = read.value();
    if (value.empty()) return {};
    return {image ? value : text_fingerprint_part(value), false, false};
  }
  const auto& error = read.error();
  if (error == read_text::kPanicked) {
    if (!panic_logged_) {
      poller_log()->error("[CLIPBOARD_POLLER] Upstream clipboard plugin panicked; skipping poll (QUILLORY-M/N)");
      panic_logged_ = true;
    }
    return {std::nullopt, true, false};
  }
  if (error == read_text::kTimedOut) {
    poller_log()->info(image ? "[CLIPBOARD_POLLER] Clipboard image read timed out; skipping poll"
                             : "[CLIPBOARD_POLLER] Clipboard text read timed out; skipping poll");
    return {std::nullopt, true, true};
  }
  // These reads brought no answer from the clipboard, so like a timeout they are no evidence that
  // a permission error has ended. The rfind from position 0 tests for the prefix only.
  if (error == read_text::kInFlight || error == read_text::kDisconnected ||
      error.rfind(read_text::kStartFailedPrefix, 0) == 0) {
    return {std::nullopt, true, true};
  }
  if (image ? is_expected_clipboard_image_miss(error) : is_expected_clipboard_content_miss(error)) return {};
  permission_.record_error(error, [this] {
    // A failed send is not retried; the next report waits for a clean poll.
    (void)deps_.emit(kPermissionErrorEvent, nullptr);
  });
  return {std::nullopt, true, false, is_refused_clipboard_content(error)};
}

void ClipboardPollLoop::poll_once() {
  poll_and_deliver();
  // Taken after delivery, so the gap that follows an owner change is measured from the end of a
  // poll.
  polled_at_ = deps_.clock->now();
}

void ClipboardPollLoop::poll_and_deliver() {
  ++poll_count_;
  retry_soon_ = false;
  // The count is taken before the read. If it is 7 here and a copy makes it 8 during the read, 7
  // is stored, and the next poll sees 8 and reads again.
  const auto changes = deps_.owner_changes ? deps_.owner_changes() : std::nullopt;
  const auto began = deps_.clock->now();
  // An unchanged count saves the read only until full_read_interval has passed since the last
  // complete one; after that the clipboard is read anyway.
  if (changes && last_read_ && last_read_->owner_changes == *changes &&
      began - last_read_->at < deps_.full_read_interval) {
    // Nobody took or re-took the clipboard: it holds what the last read saw,
    // or what it refused.
    if (last_read_->fingerprint) deliver(*last_read_->fingerprint);
    return;
  }
  auto read = read_fingerprint();
  // Only a conclusive read is remembered. After any other, the record is dropped so the next poll
  // cannot take the short way.
  if (changes && (read.fingerprint || read.refused)) {
    last_read_ = CompleteRead{*changes, began, read.fingerprint};
  } else {
    last_read_.reset();
  }
  if (read.fingerprint) deliver(*read.fingerprint);
  // One early retry for each owner count. If the read at count 7 is skipped, the next poll comes
  // soon; if it is skipped again at 7, the normal interval applies until the count moves.
  if (!read.fingerprint && !read.refused && changes && retried_changes_ != changes) {
    retry_soon_ = true;
    retried_changes_ = changes;
  }
}

ClipboardPollLoop::PollRead ClipboardPollLoop::read_fingerprint() {
  const auto text = classify(deps_.read_text(), false);
  const auto image = classify(deps_.read_image_fingerprint(), true);
  // The permission report is re-armed only when both reads got an answer and neither hit a
  // permission error. The per-poll mark is then cleared for the next round.
  if (!text.waiting_failure && !image.waiting_failure && !permission_.permission_error_in_poll) {
    permission_.reported = false;
  }
  permission_.permission_error_in_poll = false;

  const auto decision = clipboard_poll_decision(text.part, image.part, text.failed || image.failed);
  if (decision.kind == ClipboardPollDecision::Kind::Skip) {
    // Counts as refused only if every read that failed was refused. Text refused beside a
    // timed-out image is not, since reading the image again might succeed.
    const bool refused =
        (text.refused || image.refused) && (!text.failed || text.refused) && (!image.failed || image.refused);
    return {std::nullopt, refused};
  }
  return {decision.fingerprint, false};
}

void ClipboardPollLoop::deliver(const std::string& fingerprint) {
  // The acknowledgement is fetched on every delivery, so one that arrived since the last poll
  // settles the event before a repeat is considered.
  const auto send = delivery_.observe(fingerprint, deps_.acknowledgement());
  if (!send) return;
  if (send->repeat) {
    poller_log()->debug("[CLIPBOARD_POLLER] Poll #{} - Retrying clipboard source delivery", poll_count_.load());
  } else {
    poller_log()->debug("[CLIPBOARD_POLLER] Poll #{} - Clipboard changed! Emitting event", poll_count_.load());
  }
  const ClipboardSourceEvent event{send->event_id, *delivery_.pending_fingerprint};
  // A failed emit is only logged. The event stays pending, so the next poll with the same
  // fingerprint sends it again under the same id.
  if (auto sent = deps_.emit(kClipboardChangedEvent, event.to_json()); !sent) {
    poller_log()->error("[CLIPBOARD_POLLER] Failed to emit clipboard source event {}: {}", event.event_id,
                        sent.error());
  }
}

std::uint64_t ClipboardPollLoop::current_polling_interval() const {
  auto interval = deps_.polling->interval_ms();
  if (interval) return interval.value();
  poller_log()->error("[CLIPBOARD_POLLER] Failed to read polling interval: {}", interval.error());
  return kPoisonedIntervalFallbackMs;
}

bool ClipboardPollLoop::sleep(std::chrono::milliseconds duration, const std::function<bool()>& woken) {
  return deps_.threads->sleep_for(*deps_.clock, duration, woken);
}

bool ClipboardPollLoop::wait_for_next_poll() {
  auto& wake = *wake_;
  // Fixed for the whole wait, so a new interval counts from here. After 400 ms, a change to 300
  // polls at once, and a change to 2000 sleeps another 1600 ms.
  const auto began = deps_.clock->now();
  while (true) {
    // The exchange consumes the signal; one raised later sets the flag anew and wakes the sleep
    // below.
    if (wake.owner_changed.exchange(false)) return settle_owner_changes();
    // Loaded before the interval is read. A change landing between the two then differs from seen
    // and ends the sleep, where the opposite order would miss it.
    const auto seen = wake.interval_changes.load();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->now() - began);
    std::chrono::milliseconds interval(current_polling_interval());
    if (retry_soon_) interval = std::min(interval, kSkippedChangeRetry);
    if (waited >= interval) return !deps_.threads->stopping();
    if (!sleep(interval - waited, [&] { return wake.owner_changed.load() || wake.interval_changes.load() != seen; })) {
      return false;
    }
  }
}

bool ClipboardPollLoop::settle_owner_changes() {
  auto& wake = *wake_;
  const auto first = deps_.clock->now();
  // Each change restarts the quiet period, and kOwnerChangeSettleMost keeps a steady stream of
  // changes from putting the poll off for good.
  while (deps_.clock->now() - first < kOwnerChangeSettleMost) {
    if (!sleep(kOwnerChangeSettle, [&] { return wake.owner_changed.load(); })) return false;
    if (!wake.owner_changed.exchange(false)) break;  // quiet: the burst is over
  }
  // Changes heard during the gap are covered by the poll that follows it.
  const auto since = std::chrono::ceil<std::chrono::milliseconds>(deps_.clock->now() - polled_at_);
  if (since < kOwnerChangePollGap) {
    // The condition stays false, so further owner changes cannot cut the gap short.
    if (!sleep(kOwnerChangePollGap - since, [] { return false; })) return false;
    wake.owner_changed.store(false);
  }
  return !deps_.threads->stopping();
}

void ClipboardPollLoop::run() {
  poller_log()->info("[CLIPBOARD_POLLER] Polling started");
  while (!deps_.threads->stopping()) {
    poll_once();
    if (!wait_for_next_poll()) break;
  }
  poller_log()->info("[CLIPBOARD_POLLER] Polling stopped");
}

ClipboardPollerDeps clipboard_poller_deps(std::shared_ptr<Clipboard> clipboard, ClipboardReadGate& gate,
                                          std::chrono::milliseconds read_timeout) {
  ClipboardReadOptions options;
  options.gate = &gate;
  options.timeout = read_timeout;
  auto reader = [clipboard](auto read) {
    return [clipboard, read]() {
      // Checked when a read runs, not while the deps are built, so a missing clipboard does not
      // stop the setup.
      if (!clipboard) throw std::runtime_error("clipboard component is not registered");
      return read(*clipboard);
    };
  };
  ClipboardPollerDeps deps;
  deps.read_text = [read = reader([](Clipboard& c) { return read_clipboard_text(c, ReadKind::Poll); }), options] {
    return run_clipboard_read_with_timeout(read, options);
  };
  deps.read_image_fingerprint =
      [read = reader([](Clipboard& c) { return read_clipboard_image_fingerprint(c, ReadKind::Poll); }), options] {
        return run_clipboard_read_with_timeout(read, options);
      };
  // While a read is running or a capture holds priority, the poll goes the
  // reading way, whose gate refuses it as before.
  deps.owner_changes = [clipboard, &gate]() -> std::optional<std::uint64_t> {
    const auto state = gate.state();
    if (!clipboard || state.poll_read_in_flight || state.selection_priority_reserved) return std::nullopt;
    auto changes = clipboard->owner_changes();
    // A failure and a clipboard without a watch both become no count, which sends the poll to the
    // reading way.
    return changes ? changes.value() : std::nullopt;
  };
  deps.watch_owner = [clipboard](std::function<void()> wake) {
    return clipboard && clipboard->on_owner_change(std::move(wake));
  };
  return deps;
}

std::shared_ptr<PollingState> polling_state(fw::App& app) {
  // An existing state is reused, so the interval set by a command and the one the loop reads are
  // the same.
  if (auto state = app.try_state<PollingState>()) return state;
  app.manage(std::make_shared<PollingState>());
  return app.try_state<PollingState>();
}

fw::Status start_clipboard_polling(fw::App& app) { return start_clipboard_polling(app, app_threads().starter()); }

fw::Status start_clipboard_polling(fw::App& app, const ThreadStarter& start) {
  std::lock_guard native_setup(NATIVE_SETUP_LOCK);
  if (NATIVE_SETUP_CLOSED) return kNativeSetupClosedText;
  // A second start reports success without making another loop. The exchange claims the start and
  // tests for an earlier one in a single step.
  if (CLIPBOARD_POLLING_STARTED.exchange(true)) return fw::ok_status();

  // Everything the loop needs is taken now, so it never looks the app up again.
  auto deps = clipboard_poller_deps(app.try_state<Clipboard>(), CLIPBOARD_READ_GATE);
  // Holds the App by reference, so the App must outlive the poll thread.
  deps.emit = [&app](const std::string& event, fw::Json payload) { return app.emit(event, std::move(payload)); };
  deps.polling = polling_state(app);

  auto loop = std::make_shared<ClipboardPollLoop>(std::move(deps));
  // The thread's body shares ownership of the loop, which therefore outlives this function.
  if (auto started = start(kPollLoopThreadName, [loop] { loop->run(); }); !started) {
    // Gives the claim back so that a later call can try again.
    CLIPBOARD_POLLING_STARTED.store(false);
    poller_log()->error("[CLIPBOARD_POLLER] Failed to start polling: {}", started.error());
    return "Failed to start clipboard polling: " + started.error();
  }
  return fw::ok_status();
}

fw::Status acknowledge_clipboard_change(fw::App&, std::uint64_t event_id, const std::string& fingerprint) {
  auto status = ACKNOWLEDGED_CLIPBOARD_SOURCE.acknowledge(event_id, fingerprint);
  // One line a copy, beside the emitting one: when the page had it.
  if (status.ok()) poller_log()->debug("[CLIPBOARD_POLLER] Clipboard source event {} acknowledged", event_id);
  return status;
}

fw::Status set_polling_interval(PollingState& state, std::uint64_t interval_ms) {
  // The value is clamped first, so a request outside the range is adjusted rather than refused.
  if (auto interval_set = state.set_interval_ms(clamp_polling_interval(interval_ms)); !interval_set) {
    poller_log()->error("[CLIPBOARD_POLLER] Failed to update interval: {}", interval_set.error());
    return "Failed to update polling interval: " + interval_set.error();
  }
  return fw::ok_status();
}

fw::Status set_polling_interval(fw::App& app, std::uint64_t interval_ms) {
  return set_polling_interval(*polling_state(app), interval_ms);
}

}  // namespace quillory
