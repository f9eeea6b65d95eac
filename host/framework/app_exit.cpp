// How the app ends: the exit request and its deadline, the watches that end
// a loop the display holds, termination signals, the display's loss.
//
// What holds here:
// - The components' exit saves (RunEvent::Exit) run once, by whoever claims
//   the exit first: the loop (end_loop), or a thread that finds the loop
//   unable to end (end_without_display). Only the loop's exit returns, through
//   the end of the run; every other road ends the process with _exit, after
//   the saves and with their code.
// - An exit the page holds (exit_within) ends at its deadline, counted from
//   the page's last call, and never later than kMaxHeldDeadlines deadlines
//   after it was armed.
// - While an exit is pending the loop beats. The exit watch ends a loop that
//   has not turned for the deadline (for kTeardownBound once the saves are
//   done), but leaves a loop inside the saves to them: each save is bounded.
// - A loop that has not taken a termination signal within kSignalTakenBound
//   is ended by the signal watch. A signal during a held exit ends it at
//   once, as its deadline would: the components save what they can and keep
//   a copy of the rest.
// - A lost display has the components save, then ends the process with
//   their code (kExitCodeDisplayLost unless they fail it); when another
//   thread is making those saves, it waits for them (at most
//   kClaimedSavesBound) and ends with their code.
// - The last window, destroyed by another client, ends the process the same
//   way before the toolkit tears down a widget whose window is gone.
// - Before the App goes, its watches are joined, the signal note's pipe is
//   closed and the display's handler points at no App.
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "framework/app_impl.h"
#include "framework/components/log.h"
#include "framework/x11.h"

namespace fw::detail {

namespace {

// The one App whose display connection the toolkit uses.
AppImpl* g_display_user = nullptr;

std::shared_ptr<spdlog::logger> log() { return fw::log::logger("fw"); }

// Xlib ends the process once this returns: the components save first.
int on_display_connection_lost(Display*) {
  if (g_display_user) g_display_user->end_on_display_loss();
  _exit(kExitCodeDisplayLost);
}

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

// The write end of the pipe a termination signal is noted on, and the
// handlers GLib installed for those signals, which each signal still reaches.
std::atomic<int> g_signal_note_fd{-1};
struct sigaction g_loop_signal_actions[NSIG];

void note_signal(int signum, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (const int fd = g_signal_note_fd.load(std::memory_order_relaxed); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(fd, &byte, 1);
  }
  errno = saved_errno;
  const struct sigaction& loop = g_loop_signal_actions[signum];
  if ((loop.sa_flags & SA_SIGINFO) != 0) {
    if (loop.sa_sigaction != nullptr) loop.sa_sigaction(signum, info, context);
  } else if (loop.sa_handler != SIG_DFL && loop.sa_handler != SIG_IGN) {
    loop.sa_handler(signum);
  }
}

}  // namespace

void AppImpl::watch_display_and_signals() {
  // The toolkit's own handler ends the process at once when the X server
  // goes (killed, the session ending): what the page gave the host is saved first.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    g_display_user = this;
    XSetIOErrorHandler(on_display_connection_lost);
  }
  signal_sources_.push_back(g_unix_signal_add(SIGINT, on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
  // A terminal closing on an app started from it: a quit like any other.
  signal_sources_.push_back(g_unix_signal_add(SIGHUP, on_signal, this));
  start_signal_watch();
}

void AppImpl::stop_exit_watches() {
  if (g_display_user == this) g_display_user = nullptr;
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (exit_watch_ && exit_watch_->joinable()) exit_watch_->join();
  {
    std::lock_guard lock(signal_mu_);
    signal_watch_stop_ = true;
  }
  signal_cv_.notify_all();
  if (signal_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto written = write(signal_pipe_[1], &byte, 1);
  }
  if (signal_watch_ && signal_watch_->joinable()) signal_watch_->join();
  g_signal_note_fd.store(-1);
  for (int& fd : signal_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (beat_source_) g_source_remove(beat_source_);
}

// ---- the exit request and its deadline -----------------------------------

void AppImpl::exit(int code) {
  if (!on_main_thread()) {
    post_if_alive([this, code] { request_exit(code); });
    return;
  }
  request_exit(code);
}

void AppImpl::request_exit(int code) {
  if (exiting_) return;
  RunEvent request{RunEvent::Kind::ExitRequested, code};
  raise_run_event(request);
  if (request.prevented) return;

  end_loop(code);
}

void AppImpl::end_loop(int code) {
  exiting_ = true;
  // The exit watch raised it already and ends the process.
  if (exit_claimed_.exchange(true)) return;
  exit_claimant_.store(std::this_thread::get_id());
  RunEvent done{RunEvent::Kind::Exit, code};
  raise_run_event(done);
  exit_code_ = done.code;
  note_exit_saved(done.code);
  for (auto& w : windows_) {
    if (!w->destroyed()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  }
  if (primary_) g_application_release(G_APPLICATION(gtk_app_));
  g_application_quit(G_APPLICATION(gtk_app_));
}

void AppImpl::exit_within(std::chrono::milliseconds deadline, int code, std::string why) {
  if (!on_main_thread()) {
    post_if_alive(
        [this, deadline, code, why = std::move(why)]() mutable { exit_within(deadline, code, std::move(why)); });
    return;
  }
  if (exiting_) return;
  RunEvent pending{RunEvent::Kind::ExitPending, code};
  raise_run_event(pending);
  if (exit_deadline_armed_) return;
  exit_deadline_armed_ = true;
  exit_deadline_ = deadline;
  exit_deadline_code_ = code;
  exit_deadline_why_ = std::move(why);
  // The holder answers from now on; what it said before the quit counts not.
  exit_armed_at_ = std::chrono::steady_clock::now();
  last_page_call_.store(exit_armed_at_.time_since_epoch().count());
  check_exit_deadline();
  start_exit_watch();
}

void AppImpl::start_exit_watch() {
  const auto beat = [](gpointer p) {
    static_cast<AppImpl*>(p)->loop_beat_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    return gboolean(G_SOURCE_CONTINUE);
  };
  beat(this);
  loop_beat_interval_ = std::clamp(exit_deadline_ / 4, std::chrono::milliseconds(10), kLoopBeat);
  beat_source_ = g_timeout_add(static_cast<guint>(loop_beat_interval_.count()), +beat, this);
  auto watch = spawn_named_thread("fw-exit-watch", kDefaultThreadStack, [this] { watch_exit(); });
  if (watch) exit_watch_.emplace(std::move(watch.value()));
  else log()->warn("the exit watch could not start: {}", watch.error());
}

void AppImpl::check_exit_deadline() {
  if (exiting_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_page_call_.load(std::memory_order_relaxed)));
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
  const auto hold_bound = exit_deadline_ * kMaxHeldDeadlines;
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - exit_armed_at_);
  if (silent < exit_deadline_ && held < hold_bound) {
    // A page that answers keeps the process: the deadline counts from its
    // last call, though never past the bound of a held exit.
    const auto next = std::min(exit_deadline_ - silent, hold_bound - held);
    post_if_alive([this] { check_exit_deadline(); }, next + std::chrono::milliseconds(1));
    return;
  }
  if (silent < exit_deadline_) {
    log()->warn("the exit has been held for {} ms, the most a page may hold it; saving what the app holds and ending",
                held.count());
  } else {
    log()->warn("{}", exit_deadline_why_);
  }
  end_loop(exit_deadline_code_);
}

void AppImpl::watch_exit() {
  std::unique_lock lock(watch_mu_);
  while (!watch_stop_) {
    watch_cv_.wait_for(lock, loop_beat_interval_);
    if (watch_stop_) break;
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(loop_beat_.load()));
    // Past the exit's saves only the toolkit's teardown is left, which gets a bound of its own.
    const auto bound =
        exit_raised_.load() ? std::max<std::chrono::milliseconds>(exit_deadline_, kTeardownBound) : exit_deadline_;
    if (std::chrono::steady_clock::now() - last < bound) continue;
    // The loop is stuck (a display that does not answer holds the toolkit
    // in a round trip): the components' saves are made from here. A loop
    // inside the exit's own saves is left to them: each is bounded.
    if (exit_claimed_.load() && !exit_raised_.load()) continue;
    lock.unlock();
    end_without_display(exit_deadline_code_, "the main loop has not turned for " +
                                                 std::to_string(exit_deadline_.count()) +
                                                 " ms during the exit (the display does not answer); saving "
                                                 "what the app holds and ending");
    lock.lock();
  }
}

// ---- termination signals -------------------------------------------------

gboolean AppImpl::on_signal(gpointer p) {
  static_cast<AppImpl*>(p)->take_termination_signal();
  return G_SOURCE_CONTINUE;
}

void AppImpl::take_termination_signal() {
  {
    std::lock_guard lock(signal_mu_);
    signal_taken_ = true;
  }
  signal_cv_.notify_all();
  if (exit_deadline_armed_ && !exiting_) {
    // Asked once already and still held: the session is ending and will not
    // wait. What the app holds is saved (or kept aside) now.
    log()->warn("a termination signal while the exit waits on its holder; saving what the app holds and ending");
    end_loop(exit_deadline_code_);
    return;
  }
  log()->info("termination signal received; requesting exit");
  request_exit(0);
}

void AppImpl::start_signal_watch() {
  if (pipe2(signal_pipe_, O_CLOEXEC) != 0) {
    log()->warn("termination signals are noted on the loop only: {}", std::strerror(errno));
    return;
  }
  // Written from the signal handler: a full pipe must drop the note, never
  // stop the thread the signal landed on (the watch has one to read already).
  fcntl(signal_pipe_[1], F_SETFL, fcntl(signal_pipe_[1], F_GETFL) | O_NONBLOCK);
  auto watch =
      spawn_named_thread("fw-signal-watch", kDefaultThreadStack, [this, fd = signal_pipe_[0]] { watch_signals(fd); });
  if (!watch) {
    log()->warn("termination signals are noted on the loop only: {}", watch.error());
    return;
  }
  signal_watch_.emplace(std::move(watch.value()));
  g_signal_note_fd.store(signal_pipe_[1]);
  for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib's handler wakes the loop; this one also tells the watch.
    struct sigaction loop {};
    if (sigaction(signum, nullptr, &loop) != 0) continue;
    g_loop_signal_actions[signum] = loop;
    struct sigaction noted = loop;
    noted.sa_sigaction = note_signal;
    noted.sa_flags = (loop.sa_flags | SA_SIGINFO | SA_RESTART);
    sigaction(signum, &noted, nullptr);
  }
}

void AppImpl::watch_signals(int fd) {
  char byte = 0;
  while (true) {
    const auto got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    std::unique_lock lock(signal_mu_);
    if (signal_watch_stop_) return;
    if (signal_cv_.wait_for(lock, kSignalTakenBound, [this] { return signal_taken_ || signal_watch_stop_; })) {
      if (signal_watch_stop_) return;
      continue;  // the loop took it: a loop stuck later is the exit watch's
    }
    lock.unlock();
    end_without_display(0, "the main loop has not taken a termination signal for " +
                               std::to_string(kSignalTakenBound.count()) +
                               " ms (the display does not answer); saving what the app holds and ending");
    return;
  }
}

// ---- ending from elsewhere: a watch, the display lost, windows gone ------

void AppImpl::end_without_display(int code, const std::string& why) {
  if (exit_claimed_.exchange(true)) {
    // The loop raised the exit first: once its components are done, nothing is left but to end.
    if (exit_raised_.load()) {
      flush_logs();
      _exit(final_code_.load());
    }
    return;
  }
  exit_claimant_.store(std::this_thread::get_id());
  log()->error("{}", why);
  RunEvent done{RunEvent::Kind::Exit, code};
  done.without_display = true;
  raise_run_event(done);
  note_exit_saved(done.code);
  flush_logs();
  _exit(done.code);
}

void AppImpl::note_exit_saved(int code) {
  {
    std::lock_guard lock(exit_saved_mu_);
    final_code_.store(code);
    exit_raised_.store(true);
  }
  exit_saved_cv_.notify_all();
}

void AppImpl::end_on_display_loss() {
  end_without_display(kExitCodeDisplayLost,
                      "the connection to the display is lost; saving what the app holds and ending");
  // Another thread has the components saving (a watch that found the loop
  // stuck): ending now would cut their saves short and leave half a file.
  if (exit_claimant_.load() != std::this_thread::get_id()) {
    std::unique_lock lock(exit_saved_mu_);
    if (!exit_saved_cv_.wait_for(lock, kClaimedSavesBound, [this] { return exit_raised_.load(); })) {
      log()->error("the exit's saves did not finish within {} ms of the display's loss; ending",
                   kClaimedSavesBound.count());
    }
  }
  flush_logs();
  _exit(exit_raised_.load() ? final_code_.load() : kExitCodeDisplayLost);
}

void AppImpl::window_destroyed(WindowImpl&) {
  if (exiting_) return;
  for (auto& w : windows_) {
    if (!w->destroyed()) return;
  }
  // The last window going away is one more road to the exit request.
  post_if_alive([this] { request_exit(0); });
}

bool AppImpl::window_destroyed_elsewhere(WindowImpl& gone) {
  if (exiting_) return false;
  for (auto& w : windows_) {
    if (w.get() != &gone && !w->destroyed()) return false;
  }
  end_without_display(0, "window " + gone.label() +
                             " was destroyed by another client, and with it its page; saving what the app holds and "
                             "ending");
  return true;
}

}  // namespace fw::detail
