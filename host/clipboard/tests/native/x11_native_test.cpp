// Paste and capture against a real X server with the real xdotool and a
// peer client in a process of its own (run under scripts/with-x11).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

#include "clipboard/capture_observation.h"
#include "clipboard/clipboard.h"
#include "clipboard/paste.h"
#include "clipboard/selection_capture.h"
#include "clipboard/x11/connection.h"
#include "clipboard/x11/keyboard_state.h"
#include "clipboard/x11/primary_selection.h"
#include "clipboard/x11/x11_clipboard.h"
#include "common/native_setup.h"
#include "framework/testing/support.h"
#include "native_fakes.h"
#include "peer_process.h"
#include "test_support.h"

using namespace quillory;
using namespace std::chrono_literals;
using nativetest::hex;
using nativetest::Peer;

namespace {

void require_display() {
  bool reachable = fw::testing::display_named() && ::access(kXdotoolPath, X_OK) == 0;
  if (!fw::testing::require_display(reachable, std::string("DISPLAY and ") + kXdotoolPath)) {
    GTEST_SKIP() << "no X display or no xdotool";
  }
}

Deadline in(std::chrono::milliseconds budget) { return std::chrono::steady_clock::now() + budget; }

// The server drops a departed client's selection a moment after it left.
void wait_until_clipboard_unowned() {
  for (int i = 0; i < 200 && x11_clipboard_owner_until(std::nullopt, in(1s)) != 0u; ++i)
    std::this_thread::sleep_for(10ms);
}

struct X11Fixture : ::testing::Test {
  void SetUp() override {
    require_display();
    {
      std::lock_guard lock(NATIVE_SETUP_LOCK);
      NATIVE_SETUP_CLOSED = false;
    }
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    SELECTION_CAPTURE_GATE.state = {};
  }
  // Our own clipboard client, as the page's writes use it.
  std::unique_ptr<Clipboard> open_clipboard() {
    auto opened = x11::open_x11_clipboard();
    EXPECT_TRUE(opened) << opened.error();
    auto clipboard = std::make_unique<Clipboard>(std::move(opened));
    return clipboard;
  }
  ObservationDeps observation(Clipboard& clipboard) {
    ObservationDeps deps;
    deps.read_text = [&clipboard] { return clipboard.read_text(); };
    return deps;
  }
  EventEmitter recorder() {
    return [this](const std::string& event, fw::Json payload) -> fw::Status {
      std::lock_guard lock(mu);
      events.push_back(cliptest::event_line(event, payload));
      return fw::ok_status();
    };
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// ---- observation ---------------------------------------------------------

TEST_F(X11Fixture, OwnerPidIsTheNetWmPidOrElseTheServersRecordOfTheOwnersClient) {
  // Qt owns the clipboard through a hidden window with no usable _NET_WM_PID:
  // the X server still knows which process the owner's client is.
  for (const std::string format : {"32", "16", "zero", "none"}) {
    Peer peer({"--pid-format", format, "--own", "owned text"});
    ASSERT_TRUE(peer.ready()) << format;
    EXPECT_EQ(x11_clipboard_owner_until(std::nullopt, in(2s)), peer.window) << format;
    EXPECT_EQ(clipboard_source_pid_until(std::nullopt, in(2s)), peer.process) << format;
  }
  // The last owner is gone: no owner is the present value 0.
  wait_until_clipboard_unowned();
  EXPECT_EQ(x11_clipboard_owner_until(std::nullopt, in(2s)), 0u);
  EXPECT_EQ(clipboard_source_pid_until(std::nullopt, in(2s)), std::nullopt);
}

TEST_F(X11Fixture, ObservationReadsTextOwnerAndPid) {
  auto clipboard = open_clipboard();
  Peer peer({"--own", "peer text \xe2\x9c\x93"});
  ASSERT_TRUE(peer.ready());
  auto seen = read_clipboard_capture_observation(observation(*clipboard), in(750ms));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen.value().text, "peer text \xe2\x9c\x93");
  EXPECT_EQ(seen.value().owner_window, peer.window);
  EXPECT_EQ(seen.value().source_pid, peer.process);
  EXPECT_FALSE(X11_QUERY_IN_FLIGHT.load());
  EXPECT_FALSE(CLIPBOARD_READ_GATE.state().poll_read_in_flight);

  peer.stop();
  wait_until_clipboard_unowned();
  auto empty = read_clipboard_capture_observation(observation(*clipboard), in(750ms));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty.value().text, std::nullopt);
  EXPECT_EQ(empty.value().owner_window, 0u);
  EXPECT_EQ(empty.value().source_pid, std::nullopt);
}

TEST_F(X11Fixture, AStuckQueryIsAbandonedAndKeepsLaterQueriesFromPilingUp) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard->write_text("mine"));
  auto deps = observation(*clipboard);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> queries{0};
  deps.owner_query = [&](const std::optional<std::string>&, Deadline) -> std::optional<std::uint32_t> {
    ++queries;
    released.wait();  // an X server that never answers
    return 1u;
  };
  // The first observation waits for the stuck owner query to its deadline.
  auto first = read_clipboard_capture_observation(deps, in(200ms));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "clipboard read timed out");
  EXPECT_TRUE(X11_QUERY_IN_FLIGHT.load());

  // The next one skips both queries while the stuck thread holds the flag.
  auto second = read_clipboard_capture_observation(deps, in(200ms));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value().text, "mine");
  EXPECT_EQ(second.value().owner_window, std::nullopt);
  EXPECT_EQ(second.value().source_pid, std::nullopt);
  EXPECT_EQ(queries.load(), 1);
  release.set_value();
  for (int i = 0; i < 100 && X11_QUERY_IN_FLIGHT.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(X11_QUERY_IN_FLIGHT.load());
}

TEST_F(X11Fixture, ObservationWaitsForARunningReadUntilTheDeadline) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(CLIPBOARD_READ_GATE.try_admit_poll_read());
  auto busy = read_clipboard_capture_observation(observation(*clipboard), in(100ms));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "clipboard read worker already in flight");

  auto finisher = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(50ms);
    finish_clipboard_read_worker();
  });
  auto waited = read_clipboard_capture_observation(observation(*clipboard), in(750ms));
  EXPECT_TRUE(waited) << waited.error();
}

// ---- paste and capture with the real xdotool -----------------------------

class ShownThenHidden : public PasteWindowOps {
 public:
  fw::Status hide_app_for_focus_restore(const std::string&) override { return fw::ok_status(); }
  fw::Status wait_for_window_hidden(const std::string&) override { return fw::ok_status(); }
};

TEST_F(X11Fixture, PasteSendsCtrlVThatTheActiveAppReadsOurTextWith) {
  auto clipboard = open_clipboard();
  const std::string text = "pasted by Quillory \xe2\x9c\x93 $(not a command)";
  ASSERT_TRUE(clipboard->write_text(text));
  Peer peer({"--activate"});
  ASSERT_TRUE(peer.ready());

  PasteDeps deps;
  deps.window = std::make_shared<ShownThenHidden>();
  deps.emit = recorder();
  deps.budget = 5s;  // what is tested here is the exchange, not the budget
  verify_window_hidden_then_paste(deps);
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(peer.wait_for("PASTED", 3s), "PASTED " + hex(text));
}

TEST_F(X11Fixture, ATargetThatSwitchesWhenTheKeysArriveIsReportedAlthoughTheKeysWereSent) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard->write_text("switch"));
  Peer peer({"--activate", "--switch-on-paste"});
  ASSERT_TRUE(peer.ready());

  PasteDeps deps;
  deps.window = std::make_shared<ShownThenHidden>();
  deps.emit = recorder();
  deps.budget = 5s;  // what is tested here is the exchange, not the budget
  verify_window_hidden_then_paste(deps);
  EXPECT_EQ(recorded(),
            std::vector<std::string>{"paste-error|The paste target changed before the native paste could start"});
  EXPECT_EQ(peer.wait_for("PASTED", 3s), "PASTED " + hex("switch"));
}

struct X11Capture : X11Fixture {
  // Runs one capture to its end on this thread; answers how long it took.
  std::chrono::milliseconds capture(Clipboard& clipboard, std::function<void()> after_copy = nullptr,
                                    std::chrono::milliseconds budget = kSelectionCaptureBudget) {
    auto deps = selection_capture_deps([&clipboard] { return clipboard.read_text(); }, recorder());
    deps.budget = budget;
    if (after_copy) {
      deps.send_copy = [send = deps.send_copy, after_copy](const ExternalAppTarget& target, Deadline deadline) {
        auto sent = send(target, deadline);
        after_copy();
        return sent;
      };
    }
    deps.start = [](const std::string&, std::function<void()> body) -> fw::Status {
      body();
      return fw::ok_status();
    };
    auto started = std::chrono::steady_clock::now();
    capture_selection_as_note(deps);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A timed-out text read may still be running on its own thread with this
    // clipboard: let it end before the test lets the clipboard go.
    EXPECT_TRUE(CLIPBOARD_READ_GATE.admit_read_until(std::chrono::steady_clock::now() + 5s));
    CLIPBOARD_READ_GATE.finish_read_worker();
    return took;
  }
  std::uint64_t owed() {
    std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
    return SELECTION_CAPTURE_GATE.state.pending_renderer_acks;
  }
};

const std::string kCaptureTimedOut =
    "selection-capture-error|Selection capture timed out before the clipboard change could be verified. [timed-out]";

TEST_F(X11Capture, TheActiveAppsNewSelectionBecomesOneEventWithItsTextUntrimmed) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard->write_text("what was there before"));
  Peer peer({"--activate", "--copy-text", "  chosen words\n"});
  ASSERT_TRUE(peer.ready());
  capture(*clipboard, nullptr, 5s);
  EXPECT_EQ(recorded(), std::vector<std::string>{"capture-selection-as-note|  chosen words\n"});
  EXPECT_EQ(owed(), 1u);
  EXPECT_EQ(peer.wait_for("COPIED", 1s), "COPIED");
}

TEST_F(X11Capture, NothingSelectedOrACopyByAnotherProcessTimesOut) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard->write_text("unchanged"));
  Peer peer({"--activate"});
  ASSERT_TRUE(peer.ready());
  auto took = capture(*clipboard);
  EXPECT_EQ(recorded(), std::vector<std::string>{kCaptureTimedOut});
  EXPECT_GE(took, 740ms);
  EXPECT_LT(took, 2s);

  // Another process takes the clipboard right after the copy: not the target's text.
  events.clear();
  took = capture(*clipboard, [&] { ASSERT_TRUE(clipboard->write_text("somebody else's text")); });
  EXPECT_EQ(recorded(), std::vector<std::string>{kCaptureTimedOut});
  EXPECT_EQ(owed(), 0u);
}

TEST_F(X11Capture, OurOwnWindowActiveIsRefused) {
  auto clipboard = open_clipboard();
  Peer peer({"--activate"});
  ASSERT_TRUE(peer.ready());
  XdotoolEnv env;
  env.own_pid = peer.process;  // as if the active window were ours
  auto deps = selection_capture_deps([&] { return clipboard->read_text(); }, recorder(), env);
  run_selection_capture_worker(deps, in(750ms));
  EXPECT_EQ(recorded(),
            std::vector<std::string>{
                "selection-capture-error|Select text in another app before capturing it as a Note [own-window]"});
}

// ---- PRIMARY and the keys left down ----------------------------------------

// xclip owning PRIMARY in the foreground, so its pid is known; its windows
// declare no _NET_WM_PID.
struct PrimaryOwner {
  explicit PrimaryOwner(const std::string& text) {
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_addclose(&files, in[1]);
    const char* argv[] = {"/usr/bin/xclip", "-quiet", "-selection", "primary", "-i", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &files, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    EXPECT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(in[1]);
  }
  ~PrimaryOwner() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST_F(X11Fixture, PrimaryIsReadWithTheProcessOfAnOwnerThatDeclaresNone) {
  const std::string text = "selected in a terminal \xe2\x9c\x93";
  std::optional<PrimaryOwner> owner(std::in_place, text);
  PrimarySelection seen;
  for (int i = 0; i < 300 && seen.text != text; ++i) {
    seen = read_primary_text_until(std::nullopt, in(1s));
    if (seen.text != text) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.text, text);
  EXPECT_EQ(seen.owner_pid, static_cast<std::uint32_t>(owner->pid));

  owner.reset();
  for (int i = 0; i < 300 && seen.text; ++i) {
    seen = read_primary_text_until(std::nullopt, in(1s));
    if (seen.text) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.text, std::nullopt);
}

// Asks for PRIMARY over and over, as a tool that watches the selection does.
struct PrimaryWatcher {
  PrimaryWatcher() {
    const char* argv[] = {"/bin/sh", "-c",
                          "while :; do xclip -o -selection primary -t UTF8_STRING >/dev/null 2>&1; sleep 0.01; done",
                          nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, ended whole
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
  }
  ~PrimaryWatcher() {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

TEST_F(X11Fixture, TheNoteOfferedOnPrimaryCountsAsPastedOnlyWhenTheTargetTookIt) {
  const std::string text = "pasted into xterm \xe2\x9c\x93 $(not run)";
  Peer peer({});
  ASSERT_TRUE(peer.ready());
  const ExternalAppTarget target{peer.window, peer.process};
  auto offer = offer_primary_text(std::nullopt, text, target, in(2s));
  ASSERT_TRUE(offer);
  {
    // A watcher is answered too, but it is not the paste.
    PrimaryWatcher watcher;
    EXPECT_FALSE(offer->serve_until(in(500ms)));
    // The target asks while the watcher keeps asking: that is the paste.
    ASSERT_TRUE(peer.send("ASK_PRIMARY"));
    EXPECT_TRUE(offer->serve_until(in(5s)));
    EXPECT_EQ(peer.wait_for("PASTED", 3s), "PASTED " + hex(text));
  }
  // Latin-1 for clients that ask for STRING, as older terminals do.
  auto latin1 = std::async(std::launch::async,
                           [] { return command_output("xclip -o -selection primary -t STRING 2>/dev/null"); });
  EXPECT_FALSE(offer->serve_until(in(1s)));
  EXPECT_EQ(latin1.get(), "pasted into xterm ? $(not run)");

  offer.reset();
  EXPECT_EQ(read_primary_text_until(std::nullopt, in(1s)).text, std::nullopt);
}

TEST_F(X11Fixture, APasteIntoXtermThatATrackerOfPrimaryTookIsReportedAsFailed) {
  auto clipboard = open_clipboard();
  const std::string text = "Note for xterm \xe2\x9c\x93";
  ASSERT_TRUE(clipboard->write_text(text));
  auto paste_with = [&] {
    PasteDeps deps;
    deps.window = std::make_shared<ShownThenHidden>();
    deps.emit = recorder();
    deps.budget = 1500ms;  // the deaf terminal is waited for to the end of it
    deps.xdotool.window_facts = [](std::uint64_t, Deadline) { return WindowFacts{WindowClass{"xterm", "XTerm"}, {}}; };
    deps.primary.clipboard_text = [&] { return clipboard->read_text(); };
    verify_window_hidden_then_paste(deps);
  };
  PrimaryWatcher watcher;
  {
    // A terminal whose Shift+Insert does nothing: only the watcher asked.
    Peer deaf({"--activate"});
    ASSERT_TRUE(deaf.ready());
    paste_with();
    EXPECT_EQ(recorded(), std::vector<std::string>{"paste-error|The terminal did not take the Note from the "
                                                   "selection its paste key inserts"});
  }
  events.clear();
  Peer xterm({"--activate", "--shift-insert"});
  ASSERT_TRUE(xterm.ready());
  paste_with();
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(xterm.wait_for("PASTED", 3s), "PASTED " + hex(text));
}

TEST_F(X11Fixture, ATerminalsSelectionIsOnlyTransferredFromTheTargetAndReadWholeWhenSentInPieces) {
  Peer peer({});
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.send("OWN_PRIMARY selected elsewhere"));
  ASSERT_EQ(peer.wait_for("OWNED_PRIMARY", 3s), "OWNED_PRIMARY");
  // Another app's selection: its owner is named, nothing is transferred.
  auto other = read_primary_text_until(std::nullopt, in(2s), peer.process + 1);
  EXPECT_TRUE(other.owned);
  EXPECT_EQ(other.owner_pid, peer.process);
  EXPECT_EQ(other.text, std::nullopt);
  EXPECT_EQ(peer.next_line(200ms), "") << "another app's selection was transferred";
  auto own = read_primary_text_until(std::nullopt, in(2s), peer.process);
  EXPECT_EQ(own.text, "selected elsewhere");
  EXPECT_EQ(peer.wait_for("SERVED", 1s), "SERVED PRIMARY");
  peer.stop();

  // Larger than one request: xclip sends it as an INCR transfer.
  std::string large(12 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 64) large[i] = '\n';
  std::optional<PrimaryOwner> owner(std::in_place, large);
  PrimarySelection seen;
  for (int i = 0; i < 300 && !seen.text; ++i) {
    seen = read_primary_text_until(std::nullopt, in(5s), static_cast<std::uint32_t>(owner->pid));
    if (!seen.text) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen.text);
  EXPECT_EQ(seen.text->size(), large.size());
  EXPECT_TRUE(*seen.text == large);
  EXPECT_FALSE(seen.too_large);
}

// The keys the X server holds down, from its own keymap.
int keys_down() {
  x11::Connection connection(std::nullopt);
  if (connection.broken()) return -1;
  auto* reply = xcb_query_keymap_reply(connection.get(), xcb_query_keymap(connection.get()), nullptr);
  if (!reply) return -1;
  int down = 0;
  for (auto byte : reply->keys) down += __builtin_popcount(byte);
  std::free(reply);
  return down;
}

TEST_F(X11Fixture, AKeyRunThatFailsHalfWayLeavesNoKeyHeldDown) {
  // As xdotool does when its window goes away mid-run: the key-downs reached
  // the server, then it failed before the key-ups.
  nativetest::TempDir dir;
  dir.write("xdotool",
            "#!/bin/sh\n"
            "if [ \"$1\" = key ]; then /usr/bin/xdotool keydown ctrl+c; echo 'BadWindow' >&2; exit 1; fi\n"
            "exec /usr/bin/xdotool \"$@\"\n",
            true);
  XdotoolEnv env;
  env.program = (dir.path() / "xdotool").string();
  ASSERT_EQ(keys_down(), 0);
  auto failed = send_keys_to_target(env, "ctrl+c", in(3s), "selection capture", [] { return fw::ok_status(); });
  EXPECT_EQ(failed,
            fw::Status::fail("Linux selection capture requires a working X11 session (xdotool failed: BadWindow).",
                             "needs-x11"));
  EXPECT_EQ(keys_down(), 0) << "Control and C are still held down";
  command_output("/usr/bin/xdotool keyup ctrl+c");
}

TEST_F(X11Fixture, KeysGoInOnlyOnceTheShortcutsKeyIsUpWhileModifiersMayStayDown) {
  // Alt still held is no reason to wait: the key run lets go of it.
  command_output("/usr/bin/xdotool keydown alt");
  auto hold = wait_for_keys_released(std::nullopt, in(2s));
  EXPECT_TRUE(hold.released);
  EXPECT_EQ(hold.modifiers, std::vector<std::uint8_t>{64});  // Alt_L
  // The S of Alt+S still down: waits for its release.
  command_output("/usr/bin/xdotool keydown s");
  const auto start = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [] { return wait_for_keys_released(std::nullopt, in(5s)); });
  std::this_thread::sleep_for(200ms);
  command_output("/usr/bin/xdotool keyup s");
  EXPECT_TRUE(waited.get().released);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Held past the deadline: false, at the deadline.
  command_output("/usr/bin/xdotool keydown s");
  EXPECT_FALSE(wait_for_keys_released(std::nullopt, in(100ms)).released);
  command_output("/usr/bin/xdotool keyup s keyup alt");
  EXPECT_EQ(keys_down(), 0);
}

TEST_F(X11Fixture, AltLetGoWhileTheKeyRunGoesIsLeftUp) {
  // The key run slowed down, so that the user's release of Alt (after Alt+S)
  // falls inside it.
  nativetest::TempDir dir;
  dir.write("xdotool",
            "#!/bin/bash\n"
            "args=()\n"
            "for a in \"$@\"; do args+=(\"$a\"); [ \"$a\" = key ] && args+=(--delay 300); done\n"
            "exec /usr/bin/xdotool \"${args[@]}\"\n",
            true);
  XdotoolEnv env;
  env.program = (dir.path() / "xdotool").string();
  ASSERT_EQ(keys_down(), 0);
  command_output("/usr/bin/xdotool keydown alt");
  auto sent = std::async(std::launch::async, [&] {
    return send_keys_to_target(env, "ctrl+c", in(5s), "selection capture", [] { return fw::ok_status(); });
  });
  std::this_thread::sleep_for(150ms);
  command_output("/usr/bin/xdotool keyup alt");
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(keys_down(), 0) << "Alt is held again";
  command_output("/usr/bin/xdotool keyup alt");
}

TEST_F(X11Capture, ATerminalWhoseSelectionAnotherAppTookIsToldSo) {
  auto clipboard = open_clipboard();
  Peer terminal({"--activate"});
  ASSERT_TRUE(terminal.ready());
  PrimaryOwner other("selected in another app");
  for (int i = 0; i < 300 && read_primary_text_until(std::nullopt, in(1s)).owner_pid != std::uint32_t(other.pid); ++i)
    std::this_thread::sleep_for(10ms);
  auto deps = selection_capture_deps([&] { return clipboard->read_text(); }, recorder());
  deps.keys = [](const ExternalAppTarget&, Deadline) {
    return target_keys_for(std::nullopt, ProcessFacts{true, "kgx"});
  };
  run_selection_capture_worker(deps, in(750ms));
  EXPECT_EQ(recorded(), std::vector<std::string>{"selection-capture-error|Another app has taken the terminal's "
                                                 "selection; select the text in the terminal again before capturing "
                                                 "it as a Note [selection-taken]"});
}

TEST_F(X11Fixture, ACopyKeyGoesOnlyToTheTargetIfItIsStillActiveOnceTheKeysAreUp) {
  // Alt+S with S still held, and a click on another window meanwhile: the
  // Ctrl+C must not land there.
  Peer target({"--activate", "--copy-text", "from the target"});
  ASSERT_TRUE(target.ready());
  Peer other({"--copy-text", "from the other window"});
  ASSERT_TRUE(other.ready());
  command_output("/usr/bin/xdotool keydown s");
  auto copied = std::async(std::launch::async, [&] {
    return send_copy_shortcut(ExternalAppTarget{target.window, target.process}, in(5s), XdotoolEnv{});
  });
  std::this_thread::sleep_for(300ms);
  command_output("/usr/bin/xdotool windowactivate --sync " + std::to_string(other.window));
  command_output("/usr/bin/xdotool keyup s");
  EXPECT_EQ(copied.get(), fw::Status::fail("The active app changed before selection capture could start", "no-target"));
  EXPECT_EQ(other.wait_for("COPIED", 500ms), "") << "Ctrl+C reached the window clicked meanwhile";
  EXPECT_EQ(keys_down(), 0);
}

}  // namespace
