#include "clipboard/paste.h"

#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/host_log.h"
#include "common/native_setup.h"

namespace quillory {
namespace {

fw::Status start_unnamed_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return fw::ok_status();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

// The clipboard's text, for no longer than the deadline: the paste holds
// NATIVE_SETUP_LOCK, and a slow read must not hold the shutdown with it. A
// read that answers late finds nobody waiting.
fw::Result<std::string> read_text_until(const ClipboardReader& reader, Deadline deadline, const Clock& clock) {
  using R = fw::Result<std::string>;
  auto& gate = CLIPBOARD_READ_GATE;
  if (!gate.admit_read_until(deadline)) return R::fail(read_text::kInFlight);
  auto started = start_clipboard_read_worker(gate, default_thread_starter(), kSelectionReadThreadName, reader);
  if (!started) return R::fail(started.error());
  auto& answer = started.value();
  if (answer.wait_for(remaining_until(deadline, clock)) != std::future_status::ready)
    return R::fail(read_text::kTimedOut);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return R::fail(read_text::kDisconnected);
  }
}

// The paste once the window is hidden, with NATIVE_SETUP_LOCK held by the
// caller: the window that took the focus is the target, checked again before
// its paste key goes in (after its text is offered on PRIMARY where that key
// pastes PRIMARY) and once more after. Each failure reaches the page as a
// paste error.
void paste_with_native_setup_held(const PasteDeps& deps) {
  auto log = host_log();
  if (NATIVE_SETUP_CLOSED) {
    log->error("[HIDE_AND_PASTE] {}", paste_text::kSetupClosedAfterHide);
    emit_paste_error(deps.emit, paste_text::kSetupClosedAfterHide);
    return;
  }
  const auto& env = deps.xdotool;
  const Deadline deadline = env.runner.clock->now() + deps.budget;

  auto target = capture_paste_target_after_hide(deadline, env);
  if (!target) {
    log->error("[HIDE_AND_PASTE] Could not capture paste target: {}", target.error());
    emit_paste_error(deps.emit, target.error());
    return;
  }
  if (auto changed = revalidate_paste_target(target.value(), deadline, env); !changed) {
    log->error("[HIDE_AND_PASTE] Paste target changed: {}", changed.error());
    emit_paste_error(deps.emit, changed.error());
    return;
  }
  log->debug("[HIDE_AND_PASTE] Hide verified and paste target captured - triggering paste");
  if (auto pasted = send_paste_to_target(target.value(), deadline, env, deps.primary); !pasted) {
    log->error("[HIDE_AND_PASTE] Paste failed: {}", pasted.error());
    emit_paste_error(deps.emit, pasted.error());
  } else {
    log->debug("[HIDE_AND_PASTE] Paste triggered successfully - sequence complete");
  }
}

}  // namespace

void emit_paste_error(const EventEmitter& emit, const std::string& text) {
  if (auto sent = emit(kPasteErrorEvent, fw::Json(text)); !sent) {
    host_log()->error("[HIDE_AND_PASTE] Failed to emit paste-error event for '{}': {}", text, sent.error());
  }
}

fw::Result<ExternalAppTarget> capture_paste_target_after_hide(Deadline deadline, const XdotoolEnv& env) {
  auto target = selection_capture_target(deadline, env);
  if (!target) return fw::Result<ExternalAppTarget>::fail(paste_text::kNoTarget);
  return target;
}

fw::Status revalidate_paste_target(const ExternalAppTarget& target, Deadline deadline, const XdotoolEnv& env) {
  auto now = selection_capture_target(deadline, env);
  if (!now || !(now.value() == target)) return paste_text::kTargetChanged;
  return fw::ok_status();
}

fw::Status send_paste_to_target(const ExternalAppTarget& target, Deadline deadline, const XdotoolEnv& env,
                                const PrimaryPasteDeps& primary) {
  const auto keys = target_keys(env, target, deadline);
  auto log = host_log();
  if (keys.kind_unknown)
    log->info("[HIDE_AND_PASTE] Target of unknown kind: pasting with shift+Insert from both selections");
  std::unique_ptr<PrimaryTextOffer> offer;
  if (keys.paste_from_primary) {
    auto text = primary.clipboard_text ? read_text_until(primary.clipboard_text, deadline, *env.runner.clock)
                                       : fw::Result<std::string>::fail("no clipboard");
    if (!text) {
      log->warn("[HIDE_AND_PASTE] No text to offer on PRIMARY: {}", text.error());
      // An image on the clipboard: an application still pastes it from there.
      if (!keys.kind_unknown) return paste_text::kPrimaryNotTaken;
    } else {
      offer = primary.offer ? primary.offer(std::move(text.value()), target, deadline)
                            : offer_primary_text(std::nullopt, std::move(text.value()), target, deadline);
      if (!offer && !keys.kind_unknown) return paste_text::kPrimaryNotTaken;
    }
  }
  auto still_target = [&] { return revalidate_paste_target(target, deadline, env); };
  if (auto keys_sent = send_keys_to_target(env, keys.paste, deadline, "paste", still_target); !keys_sent)
    return keys_sent;
  // The terminal asks for PRIMARY when the key arrives.
  if (offer && keys.kind_unknown) {
    (void)offer->serve_until(std::min(deadline, env.runner.clock->now() + kUnknownKindPrimaryWait));
  } else if (offer && !offer->serve_until(deadline)) {
    return paste_text::kPrimaryNotTaken;
  }
  // The keys are out; a target that changed meanwhile still counts as a failure.
  return revalidate_paste_target(target, deadline, env);
}

void verify_window_hidden_then_paste(const PasteDeps& deps) {
  if (auto hidden = deps.window->wait_for_window_hidden(kHideAndPasteTag); !hidden) {
    host_log()->error("[HIDE_AND_PASTE] Hide verification failed: {}", hidden.error());
    emit_paste_error(deps.emit, hidden.error());
    return;
  }
  // Held to the end, so the shutdown's close of native setup waits for this paste.
  std::lock_guard native_setup(NATIVE_SETUP_LOCK);
  paste_with_native_setup_held(deps);
}

fw::Status hide_and_paste(const PasteDeps& deps) {
  auto log = host_log();
  log->debug("[HIDE_AND_PASTE] Command invoked - starting atomic hide+paste sequence");
  {
    std::lock_guard native_setup(NATIVE_SETUP_LOCK);
    if (NATIVE_SETUP_CLOSED) return kNativeSetupClosedText;
  }
  if (auto hidden = deps.window->hide_app_for_focus_restore(kHideAndPasteTag); !hidden) return hidden;
  log->debug("[HIDE_AND_PASTE] Application hidden - spawning verification thread");
  auto body = [deps] { verify_window_hidden_then_paste(deps); };
  auto started = deps.start ? deps.start(kPasteThreadName, body) : start_unnamed_thread(body);
  if (!started) {
    // The window is already hidden; the clipboard still holds the content.
    log->error("[HIDE_AND_PASTE] {}{}", paste_text::kThreadStartFailedPrefix, started.error());
    return paste_text::kThreadStartFailedPrefix + started.error();
  }
  return fw::ok_status();
}

}  // namespace quillory
