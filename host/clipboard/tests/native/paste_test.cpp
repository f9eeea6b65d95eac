/*
 * Drives the target query, the paste and the copy shortcut against the fake xdotool, and compares
 * the exact calls it logged, the events emitted and the errors returned. PasteFixture stores the
 * body of the paste thread and runs it on the test's own thread once the command has returned, so
 * most tests need no waiting. Setup and capture state is global to the process, so the fixture
 * resets it around each test. Other tests check the choice of keys by table and the process check
 * against a directory laid out like /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "clipboard/paste.h"
#include "clipboard/selection_capture.h"
#include "common/native_setup.h"
#include "native_fakes.h"
#include "test_support.h"

using namespace quillory;
using namespace std::chrono_literals;
using nativetest::FakeXdotool;

namespace {

Deadline in(std::chrono::milliseconds budget) { return std::chrono::steady_clock::now() + budget; }

// These globals outlive a test: one that closes the setup would make each later paste refuse. The
// first lock is let go before the gate's mutex is taken, so the two are never held together.
void reset_native_setup() {
  {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = false;
  }
  std::lock_guard gate(SELECTION_CAPTURE_GATE.mutex);
  SELECTION_CAPTURE_GATE.state = {};
}

// ---- the target query --------------------------------------------------

struct TargetCase {
  const char* name;
  std::string window_output;
  std::string pid_output;
  std::string expected;  // "" means success
};

class TargetQuery : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetQuery, ParsesOrRefusesTheActiveWindow) {
  const auto& c = GetParam();
  FakeXdotool xdotool;
  xdotool.set_active_window(c.window_output);
  xdotool.set_window_pid(c.pid_output);
  auto env = xdotool.env();
  // Stands for the pid of the app itself. The good case uses 4567, and only OwnPid answers with
  // 1000.
  env.own_pid = 1000;
  auto target = selection_capture_target(in(2s), env);
  if (c.expected.empty()) {
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target.value(), (ExternalAppTarget{123, 4567}));
    // The second call carries the parsed number, not the raw output: the padded \" +123\" is
    // passed on as 123. The exact list also shows that a success takes two runs and no more.
    EXPECT_EQ(xdotool.calls(), (std::vector<std::string>{"getactivewindow", "getwindowpid 123"}));
  } else {
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.expected);
  }
  // Holds for the refused cases too: a bad answer must not leave output files behind.
  EXPECT_TRUE(xdotool.output_dir().entries().empty());
}

// The parser's own text and a closing bracket complete these prefixes.
const std::string kBadWindow =
    "Unable to identify the active app for selection capture (xdotool returned an invalid window id: ";
const std::string kBadPid =
    "Unable to identify the active app for selection capture (xdotool returned an invalid process id: ";

// The two large numbers are 2^64 and 2^32, each one past what a window id and a pid can hold. A
// zero parses well in either place but names nothing, so it is refused with the plain message and
// no parser text. The app's own pid gets a message that tells the user what to do.
INSTANTIATE_TEST_SUITE_P(
    Outputs, TargetQuery,
    ::testing::Values(
        TargetCase{"Padded", " +123\n", "4567\n", ""},
        TargetCase{"ZeroWindow", "0\n", "4567\n", "Unable to identify the active app for selection capture"},
        TargetCase{"Negative", "-5\n", "4567\n", kBadWindow + "invalid digit found in string)."},
        TargetCase{"TooLarge", "18446744073709551616\n", "4567\n",
                   kBadWindow + "number too large to fit in target type)."},
        TargetCase{"Empty", "\n", "4567\n", kBadWindow + "cannot parse integer from empty string)."},
        TargetCase{"LoneSign", "+\n", "4567\n", kBadWindow + "invalid digit found in string)."},
        TargetCase{"PidTooLarge", "123\n", "4294967296\n", kBadPid + "number too large to fit in target type)."},
        TargetCase{"PidGarbage", "123\n", "12ab\n", kBadPid + "invalid digit found in string)."},
        TargetCase{"PidZero", "123\n", "0\n", "Unable to identify the active app for selection capture"},
        TargetCase{"OwnPid", "123\n", "1000\n", "Select text in another app before capturing it as a Note"}),
    [](const auto& info) { return info.param.name; });

TEST(TargetQueryFailures, ReportTheRunnerAndXdotoolTexts) {
  FakeXdotool xdotool;
  // The blanks and the newline around the text must be gone in the message expected below.
  xdotool.fail_active_window(1, "  XGetWindowProperty failed!\n");
  auto failed = selection_capture_target(in(2s), xdotool.env());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Linux selection capture requires a working X11 session (xdotool failed: XGetWindowProperty failed!).");

  auto env = xdotool.env();
  // A program that cannot start and a run that times out share one message, with the runner's own
  // text in brackets. An xdotool that ran and failed gets the other one.
  env.program = "/nonexistent/xdotool";
  auto missing = selection_capture_target(in(2s), env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Linux selection capture requires xdotool on an X11 session. Install xdotool and relaunch under Xorg. "
            "(No such file or directory)");

  // This deadline has passed by the time it is looked at. The program is still the absent one, yet
  // the error is the timeout, so the deadline is checked before the start is tried.
  auto late = selection_capture_target(std::chrono::steady_clock::now(), env);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(),
            "Linux selection capture requires xdotool on an X11 session. Install xdotool and relaunch under Xorg. "
            "(native subprocess timed out)");
}

TEST(TargetQueryFailures, IntegerParserTexts) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string expected;  // the value, or the error
  };
  // The maximum is inclusive: 4294967295 passes with a limit of UINT32_MAX and 4294967296 does
  // not. One leading plus is accepted, a second is an invalid digit, and so is a blank inside the
  // number.
  for (const auto& c : std::vector<Case>{{"18446744073709551615", UINT64_MAX, "18446744073709551615"},
                                         {"+0", UINT64_MAX, "0"},
                                         {"4294967295", UINT32_MAX, "4294967295"},
                                         {"4294967296", UINT32_MAX, "number too large to fit in target type"},
                                         {"1 2", UINT64_MAX, "invalid digit found in string"},
                                         {"++1", UINT64_MAX, "invalid digit found in string"},
                                         {"", UINT64_MAX, "cannot parse integer from empty string"}}) {
    auto parsed = parse_unsigned_decimal(c.text, c.max);
    EXPECT_EQ(parsed ? std::to_string(parsed.value()) : parsed.error(), c.expected) << c.text;
  }
}

// ---- the paste ---------------------------------------------------------

class FakeWindow : public PasteWindowOps {
 public:
  fw::Status hide_app_for_focus_restore(const std::string& tag) override {
    calls.push_back("hide " + tag);
    return hide_error;
  }
  fw::Status wait_for_window_hidden(const std::string& tag) override {
    calls.push_back("wait " + tag);
    // Lets a test change the world after the hide was asked for and before the paste goes on.
    if (during_wait) during_wait();
    return wait_error;
  }
  std::vector<std::string> calls;
  // A Status left at its default is a success, so a test sets only the step that should fail.
  fw::Status hide_error, wait_error;
  std::function<void()> during_wait;
};

struct PasteFixture : ::testing::Test {
  void SetUp() override { reset_native_setup(); }
  void TearDown() override { reset_native_setup(); }

  // Runs the paste thread's body on this thread, once the command returned.
  fw::Status paste() {
    PasteDeps deps;
    deps.window = window;
    deps.emit = [this](const std::string& event, fw::Json payload) -> fw::Status {
      std::lock_guard lock(mu);
      events.push_back(event + " " + payload.get<std::string>());
      return fw::ok_status();
    };
    deps.xdotool = xdotool.env();
    deps.xdotool.own_pid = 1000;
    deps.budget = budget;
    // Copied when the paste starts, so a test must fill in primary before it calls paste().
    deps.primary = primary;
    // Only stores the body. The command thus returns before any xdotool call is made, as it would
    // with a real thread.
    deps.start = [this](const std::string& name, std::function<void()> body) -> fw::Status {
      thread_name = name;
      thread_body = std::move(body);
      return fw::ok_status();
    };
    auto status = hide_and_paste(deps);
    // The member is emptied before the body runs, so a later paste() that is refused cannot run
    // the old body again. When the command fails early no body was stored and nothing runs.
    if (thread_body) std::exchange(thread_body, nullptr)();
    return status;
  }
  // A key run is one that presses keys, whatever it lets go of first.
  static bool presses_keys(const std::string& call) {
    // Matches \"key ctrl+v\" and \"keyup 64 key ctrl+c\", but not \"keyup ctrl+v\", which has no
    // separate key word in it.
    return call.rfind("key ", 0) == 0 || call.find(" key ") != std::string::npos;
  }
  std::vector<std::string> key_presses() const {
    std::vector<std::string> runs;
    for (const auto& call : xdotool.calls())
      if (presses_keys(call)) runs.push_back(call);
    return runs;
  }
  // Runs that let go of keys and press none, which is how a failed key run is cleaned up.
  std::vector<std::string> releases() const {
    std::vector<std::string> runs;
    for (const auto& call : xdotool.calls())
      if (call.rfind("keyup ", 0) == 0 && !presses_keys(call)) runs.push_back(call);
    return runs;
  }

  FakeXdotool xdotool;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::mutex mu;
  std::vector<std::string> events;
  std::string thread_name = "unset";
  // Roomy, so nine fake xdotool runs fit on a loaded machine; the budget's
  // own test narrows it back.
  std::chrono::milliseconds budget = 5s;
  PrimaryPasteDeps primary;
  std::function<void()> thread_body;
};

TEST_F(PasteFixture, HidesVerifiesAndSendsCtrlVToTheActiveWindow) {
  cliptest::LogCapture logs({"quillory_lib"});
  EXPECT_TRUE(paste());
  EXPECT_EQ(window->calls, (std::vector<std::string>{"hide HIDE_AND_PASTE", "wait HIDE_AND_PASTE"}));
  EXPECT_EQ(thread_name, kPasteThreadName);
  EXPECT_TRUE(events.empty());
  // Target, revalidation, the check before the key, the key, the check after it.
  EXPECT_EQ(xdotool.calls(), (std::vector<std::string>{"getactivewindow", "getwindowpid 4242", "getactivewindow",
                                                       "getwindowpid 4242", "getactivewindow", "getwindowpid 4242",
                                                       "key ctrl+v", "getactivewindow", "getwindowpid 4242"}));
  EXPECT_EQ(logs.count("debug|[HIDE_AND_PASTE] Paste triggered successfully - sequence complete"), 1);
  EXPECT_TRUE(xdotool.output_dir().entries().empty());
}

// One way for a paste to fail, arranged on the fixture before the paste. Zero key presses means it
// had to stop before the key. Only cases whose key run itself failed list a release.
struct PasteFailure {
  const char* name;
  std::function<void(PasteFixture&)> arrange;
  std::string event;
  int key_presses;
  std::vector<std::string> releases = {};
};

// The fixture already is a Test, so the parameter comes in through the interface class;
// TestWithParam would bring a second Test base.
class PasteFailures : public PasteFixture, public ::testing::WithParamInterface<PasteFailure> {};

TEST_P(PasteFailures, ArriveAsPasteError) {
  GetParam().arrange(*this);
  // The command succeeds in each case, because the failure comes later on the paste thread and can
  // reach the user only as an event.
  EXPECT_TRUE(paste());
  // Comparing the whole list also refuses a second event for the same failure.
  EXPECT_EQ(events, (std::vector<std::string>{"paste-error " + GetParam().event}));
  EXPECT_EQ(static_cast<int>(key_presses().size()), GetParam().key_presses);
  // A key run that failed half-way must not leave its keys held down.
  EXPECT_EQ(releases(), GetParam().releases);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasteFailures,
    ::testing::Values(
        PasteFailure{"XdotoolMissing", [](PasteFixture& f) { std::filesystem::remove(f.xdotool.env().program); },
                     "No external paste target became active after hiding Quillory", 0},
        PasteFailure{"OwnWindowStillActive", [](PasteFixture& f) { f.xdotool.set_window_pid("1000\n"); },
                     "No external paste target became active after hiding Quillory", 0},
        PasteFailure{"NoActiveWindow", [](PasteFixture& f) { f.xdotool.set_active_window("0\n"); },
                     "No external paste target became active after hiding Quillory", 0},
        PasteFailure{"TargetChangedDuringTheKeyPress",
                     [](PasteFixture& f) { f.xdotool.switch_active_window_on_key("999\n"); },
                     "The paste target changed before the native paste could start", 1},
        PasteFailure{"KeyPressFailsSilently",
                     [](PasteFixture& f) { f.xdotool.fail_key(1, ""); },
                     "Linux paste requires a working X11 session (xdotool failed: ).",
                     1,
                     {"keyup ctrl+v"}},
        PasteFailure{"KeyPressOutlivesTheBudget",
                     [](PasteFixture& f) {
                       // Wide enough for the six checks before the key on a loaded
                       // machine under a sanitizer; the key alone outlives it.
                       f.budget = 2s;
                       // The fake logs its call before it sleeps, so the run killed at the
                       // deadline still counts as one key press. The release after it must get
                       // through although the paste's 2 s are spent.
                       f.xdotool.delay_key(6);
                     },
                     "Linux paste requires xdotool on an X11 session. Install xdotool and relaunch under Xorg. "
                     "(native subprocess timed out)",
                     1,
                     {"keyup ctrl+v"}},
        PasteFailure{"HideNeverConfirmed",
                     [](PasteFixture& f) {
                       // The text of the failed wait must arrive in the event unchanged.
                       f.window->wait_error = "[HIDE_AND_PASTE] Window did not become hidden within 2000ms";
                     },
                     "[HIDE_AND_PASTE] Window did not become hidden within 2000ms", 0},
        PasteFailure{"SetupClosedAfterTheHide",
                     [](PasteFixture& f) {
                       // The hook takes the lock itself, so the wait for the window has to run
                       // without it. The closed flag must then be seen by a check made after the
                       // wait.
                       f.window->during_wait = [] {
                         std::lock_guard lock(NATIVE_SETUP_LOCK);
                         NATIVE_SETUP_CLOSED = true;
                       };
                     },
                     "Native setup closed before the paste target could be used", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(PasteFixture, CommandRefusesAfterShutdownBeganAndLeavesTheWindowAlone) {
  {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = true;
  }
  // The refusal is the command's own result. It comes before the hide, so the window does not
  // vanish for a paste that cannot happen.
  EXPECT_EQ(paste(), fw::Status("Native setup is closed during application shutdown"));
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(xdotool.calls().empty());
}

TEST_F(PasteFixture, AFailedHideIsTheCommandsFailure) {
  window->hide_error = "Failed to hide window: gone";
  // With the hide refused there is no wait, no paste thread and no event: the caller already has
  // the error, and an event would report it twice.
  EXPECT_EQ(paste(), fw::Status("Failed to hide window: gone"));
  EXPECT_EQ(window->calls, std::vector<std::string>{"hide HIDE_AND_PASTE"});
  EXPECT_TRUE(events.empty());
}

TEST_F(PasteFixture, QuiesceWaitsForAPasteInProgress) {
  cliptest::LogCapture logs({"quillory_lib"});
  // Keeps the key run going for 100 ms, long enough for the quiesce to meet a paste in progress,
  // and well under the 200 ms it is given.
  xdotool.delay_key(0.1);
  PasteDeps deps;
  deps.window = window;
  // This runs on the detached thread and refers to the fixture, so the paste must be over before
  // the test ends. The quiesce below sees to that.
  deps.emit = [&](const std::string& event, fw::Json payload) -> fw::Status {
    std::lock_guard lock(mu);
    events.push_back(event + " " + payload.get<std::string>());
    return fw::ok_status();
  };
  deps.xdotool = xdotool.env();
  deps.budget = budget;
  deps.start = [](const std::string&, std::function<void()> body) -> fw::Status {
    std::thread(std::move(body)).detach();
    return fw::ok_status();
  };
  ASSERT_TRUE(hide_and_paste(deps));
  // Once the key press is under way the paste holds NATIVE_SETUP_LOCK.
  while (key_presses().empty()) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(quiesce_native_selection_capture(200ms));
  // The paste finished under the lock before the close could take it.
  EXPECT_EQ(logs.count("[HIDE_AND_PASTE] Paste triggered successfully - sequence complete"), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(events.empty());
  }
  // The setup stays closed after the quiesce, so a new paste is refused at the command.
  EXPECT_EQ(hide_and_paste(deps), fw::Status("Native setup is closed during application shutdown"));
}

// ---- the target's own keys ----------------------------------------------

TEST(TargetKeysTable, TerminalsPasteWithTheirOwnKeyAndAreNeverSentCtrlC) {
  // An empty copy key means that none may be sent: in a terminal Ctrl+C interrupts the running
  // program. The flag from_primary marks a paste key that may insert the PRIMARY selection, which
  // then has to hold the Note too.
  struct Case {
    std::optional<WindowClass> window_class;
    std::optional<ProcessFacts> process;  // none: its pid could not be read
    std::string paste, copy;
    bool from_primary, terminal, unknown_kind;
  };
  const ProcessFacts editor{false, "mousepad"};
  // A process that holds the master side of a pseudo-terminal, as a terminal emulator does.
  const auto pty = [](const char* program) { return ProcessFacts{true, program}; };
  // A listed class decides by itself, with the process unknown or, as for Terminator, holding no
  // master. An unlisted class is judged by its process. When that cannot be read either, the kind
  // is unknown and the keys must suit both a terminal and an application.
  const std::vector<Case> cases = {
      {WindowClass{"mousepad", "Mousepad"}, editor, "ctrl+v", "ctrl+c", false, false, false},
      {std::nullopt, editor, "ctrl+v", "ctrl+c", false, false, false},
      {WindowClass{"", ""}, editor, "ctrl+v", "ctrl+c", false, false, false},
      {WindowClass{"xfce4-terminal", "Xfce4-terminal"}, std::nullopt, "ctrl+shift+v", "", false, true, false},
      {WindowClass{"gnome-terminal-server", "Gnome-terminal"}, pty("gnome-terminal-server"), "ctrl+shift+v", "", false,
       true, false},
      {WindowClass{"tilix", "Tilix"}, std::nullopt, "ctrl+shift+v", "", false, true, false},
      {WindowClass{"terminator", "Terminator"}, ProcessFacts{false, "python3.11"}, "ctrl+shift+v", "", false, true,
       false},
      {WindowClass{"konsole", "konsole"}, std::nullopt, "ctrl+shift+v", "", false, true, false},
      {WindowClass{"kitty", "kitty"}, std::nullopt, "ctrl+shift+v", "", false, true, false},
      {WindowClass{"Alacritty", "Alacritty"}, std::nullopt, "ctrl+shift+v", "", false, true, false},
      {WindowClass{"xterm", "XTerm"}, std::nullopt, "shift+Insert", "", true, true, false},
      {WindowClass{"uxterm", "UXTerm"}, pty("xterm"), "shift+Insert", "", true, true, false},
      {WindowClass{"urxvt", "URxvt"}, std::nullopt, "shift+Insert", "", true, true, false},
      // Terminals the table does not know: their pseudo-terminal tells.
      {WindowClass{"kgx", "org.gnome.Console"}, pty("kgx"), "ctrl+shift+v", "", false, true, false},
      {WindowClass{"org.gnome.Ptyxis", "Org.gnome.Ptyxis"}, pty("ptyxis"), "ctrl+shift+v", "", false, true, false},
      {WindowClass{"termite", "Termite"}, pty("termite"), "ctrl+shift+v", "", false, true, false},
      {WindowClass{"cool-retro-term", "cool-retro-term"}, pty("cool-retro-term"), "ctrl+shift+v", "", false, true,
       false},
      {WindowClass{"tabby", "Tabby"}, pty("tabby"), "ctrl+shift+v", "", false, true, false},
      {WindowClass{"hyper", "Hyper"}, pty("hyper"), "ctrl+shift+v", "", false, true, false},
      {std::nullopt, pty("kgx"), "ctrl+shift+v", "", false, true, false},
      // xterm under names of its own is still xterm.
      {WindowClass{"scratch", "Scratchpad"}, pty("xterm"), "shift+Insert", "", true, true, false},
      // Its process unreadable and its class unlisted: it may be a terminal,
      // so a paste key that terminals and applications share, and Ctrl+C
      // only after PRIMARY, never for a class that names a terminal.
      {std::nullopt, std::nullopt, "shift+Insert", "", true, false, true},
      {WindowClass{"featherpad", "FeatherPad"}, std::nullopt, "shift+Insert", "ctrl+c", true, false, true},
      {WindowClass{"kgx", "org.gnome.Console"}, std::nullopt, "shift+Insert", "", true, false, true},
      {WindowClass{"org.gnome.Ptyxis", "Org.gnome.Ptyxis"}, std::nullopt, "shift+Insert", "", true, false, true},
      {WindowClass{"cool-retro-term", "cool-retro-term"}, std::nullopt, "shift+Insert", "", true, false, true},
      // An editor named like a terminal's instance is not one.
      {WindowClass{"xtermcontrol-notes", "Mousepad"}, editor, "ctrl+v", "ctrl+c", false, false, false},
  };
  for (const auto& c : cases) {
    auto keys = target_keys_for(c.window_class, c.process);
    // Names the row in a failure message, for example \"kgx/org.gnome.Console unknown\".
    const auto name = (c.window_class ? c.window_class->instance + "/" + c.window_class->name : "none") + " " +
                      (c.process ? c.process->program : "unknown");
    EXPECT_EQ(keys.paste, c.paste) << name;
    EXPECT_EQ(keys.copy, c.copy) << name;
    EXPECT_EQ(keys.paste_from_primary, c.from_primary) << name;
    EXPECT_EQ(keys.terminal, c.terminal) << name;
    EXPECT_EQ(keys.kind_unknown, c.unknown_kind) << name;
  }
}

TEST(ProcessFactsOfProc, APseudoTerminalMasterAmongTheOpenFilesMakesATerminal) {
  // A /proc of our own: fd links as the kernel shows them.
  fw::testing::TempDir proc;
  // The descriptors are numbered from 0 in the order given. A target such as socket:[123] is no
  // file, so the check has to read the link's text and cannot follow it.
  auto process = [&](const std::string& pid, const std::vector<std::string>& fds, const std::string& exe) {
    std::filesystem::create_directories(proc.path() / pid / "fd");
    for (std::size_t i = 0; i < fds.size(); ++i)
      std::filesystem::create_symlink(fds[i], proc.path() / pid / "fd" / std::to_string(i));
    std::filesystem::create_symlink(exe, proc.path() / pid / "exe");
  };
  process("10", {"/dev/null", "socket:[123]", "/dev/ptmx"}, "/usr/bin/kgx");
  process("11", {"/dev/pts/3", "pipe:[9]"}, "/usr/bin/mousepad");
  // The kernel adds \" (deleted)\" to the link when the program's file was replaced or removed
  // while it runs, as in an upgrade. The name must come out without it, or an upgraded xterm would
  // no longer be known as one. The master is also found under its other path, in /dev/pts.
  process("12", {"/dev/pts/ptmx"}, "/usr/bin/xterm (deleted)");
  auto terminal = process_facts(10, proc.path());
  ASSERT_TRUE(terminal);
  EXPECT_TRUE(terminal->holds_pty_master);
  EXPECT_EQ(terminal->program, "kgx");
  // A program started from a terminal holds its slave end, not the master.
  auto editor = process_facts(11, proc.path());
  ASSERT_TRUE(editor);
  EXPECT_FALSE(editor->holds_pty_master);
  EXPECT_EQ(editor->program, "mousepad");
  auto upgraded = process_facts(12, proc.path());
  ASSERT_TRUE(upgraded);
  EXPECT_TRUE(upgraded->holds_pty_master);
  EXPECT_EQ(upgraded->program, "xterm");
  // Process 13 has no directory here, and 0 is the pid of no process; both are unknown, not plain
  // applications.
  EXPECT_EQ(process_facts(13, proc.path()), std::nullopt);
  EXPECT_EQ(process_facts(0, proc.path()), std::nullopt);

  // And the real /proc: this process, once it holds a master.
  ASSERT_TRUE(process_facts(static_cast<std::uint32_t>(::getpid())));
  // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Taken while the master is open, and checked only after the close, since a failed ASSERT
  // returns at once and would leave it open.
  auto self = process_facts(static_cast<std::uint32_t>(::getpid()));
  ::close(master);
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->holds_pty_master);
}

// A process may hold tens of thousands of descriptors, each one a read of
// /proc: the check stops at its bounds, and a process it could not finish
// counts as unreadable (no copy key), never as a plain application.
TEST(ProcessFactsOfProc, TheTerminalCheckStopsAtItsBoundsAndThenKnowsNothing) {
  fw::testing::TempDir proc;
  // None of these links is a master, so the check cannot end early by finding one and has to go on
  // to a bound or to the last link.
  auto process = [&](const std::string& pid, std::size_t fds) {
    std::filesystem::create_directories(proc.path() / pid / "fd");
    for (std::size_t i = 0; i < fds; ++i)
      std::filesystem::create_symlink("socket:[" + std::to_string(i) + "]",
                                      proc.path() / pid / "fd" / std::to_string(i));
    std::filesystem::create_symlink("/usr/bin/busy", proc.path() / pid / "exe");
  };
  // The count bound alone, on a clock that stands still: a slow machine (or a
  // sanitizer build) must not spend the time bound first.
  struct Still : Clock {
    time_point now() const override { return start; }
    void sleep_for(std::chrono::milliseconds) override {}
    time_point start = std::chrono::steady_clock::now();
  };
  Still still;
  // The bound is inclusive: exactly this many descriptors still give an answer, and one more makes
  // the process unknown.
  process("20", kMaxDescriptorsInspected);
  process("21", kMaxDescriptorsInspected + 1);
  auto within = process_facts(20, proc.path(), still);
  ASSERT_TRUE(within);
  EXPECT_FALSE(within->holds_pty_master);
  EXPECT_EQ(process_facts(21, proc.path(), still), std::nullopt);

  // Each look at the clock finds a millisecond gone.
  struct Ticking : Clock {
    // Time moves only when it is looked at, so the outcome depends on the number of looks and not
    // on the machine's speed.
    time_point now() const override { return start + std::chrono::milliseconds(++ticks); }
    void sleep_for(std::chrono::milliseconds) override {}
    time_point start = std::chrono::steady_clock::now();
    // Mutable because now() is const.
    mutable long ticks = 0;
  };
  process("22", 5);
  // Twice as many links as the budget has milliseconds: with a look at the clock per link, the
  // time runs out about half-way. Process 22 has only five and must finish.
  process("23", 2 * static_cast<std::size_t>(kTerminalCheckBudget.count()));
  Ticking clock;
  EXPECT_TRUE(process_facts(22, proc.path(), clock));
  EXPECT_EQ(process_facts(23, proc.path(), clock), std::nullopt);
}

TEST_F(PasteFixture, AVteTerminalGetsCtrlShiftVWhetherTheTableKnowsItOrNot) {
  // The process still is the default one without a pseudo-terminal, so the class alone has to
  // choose the key here.
  xdotool.set_window_class("xfce4-terminal", "Xfce4-terminal");
  EXPECT_TRUE(paste());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(key_presses(), std::vector<std::string>{"key ctrl+shift+v"});

  // GNOME Console: unknown to the table, but it holds a pseudo-terminal.
  xdotool.clear_calls();
  xdotool.set_window_class("kgx", "org.gnome.Console");
  // Here it is the other way round: the class is not listed and the process decides. The call log
  // was cleared before, since key_presses() reads all of it.
  xdotool.set_process(true, "kgx");
  EXPECT_TRUE(paste());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(key_presses(), std::vector<std::string>{"key ctrl+shift+v"});
}

TEST_F(PasteFixture, AClickElsewhereWhileAKeyIsHeldStopsThePasteBeforeItsKey) {
  // The user still holds a key and meanwhile clicks another window: the
  // check that counts is the one after the keys are up.
  auto run = [this](std::function<void(XdotoolEnv&)> arrange) {
    // The runs share one call log, one event list and one active window, so each starts by setting
    // them back.
    xdotool.clear_calls();
    events.clear();
    xdotool.set_active_window("4242\n");
    PasteDeps deps;
    deps.window = window;
    deps.emit = [this](const std::string& event, fw::Json payload) -> fw::Status {
      events.push_back(event + " " + payload.get<std::string>());
      return fw::ok_status();
    };
    deps.xdotool = xdotool.env();
    deps.xdotool.own_pid = 1000;
    deps.budget = budget;
    // Comes last, so a test can replace single callbacks of an otherwise complete environment.
    arrange(deps.xdotool);
    // Called directly, without the command and its hide, so the whole paste runs on this thread
    // and the events can be read at once.
    verify_window_hidden_then_paste(deps);
  };
  run([this](XdotoolEnv& env) {
    // Switches the window at the moment the keys count as released. The checks made before saw
    // 4242 and pass, so only a check after this wait can find 999 and stop the key.
    env.wait_keys_released = [this](Deadline) {
      xdotool.set_active_window("999\n");
      return KeyboardHold{true, {}};
    };
  });
  EXPECT_EQ(events,
            std::vector<std::string>{"paste-error The paste target changed before the native paste could start"});
  EXPECT_TRUE(key_presses().empty());

  // The same for the capture's Ctrl+C.
  xdotool.clear_calls();
  auto env = xdotool.env();
  env.wait_keys_released = [this](Deadline) {
    xdotool.set_active_window("999\n");
    return KeyboardHold{true, {}};
  };
  // The run above left 999 active, and this must start on the right window for the switch to
  // matter.
  xdotool.set_active_window("4242\n");
  // The second text is a short code that goes with the message; it is part of what is compared.
  EXPECT_EQ(send_copy_shortcut(ExternalAppTarget{4242, 31337}, in(5s), env),
            fw::Status::fail("The active app changed before selection capture could start", "no-target"));
  EXPECT_TRUE(key_presses().empty());
}

// Stands in for our PRIMARY owner: records the text and whether the
// terminal took it.
struct FakeOffer : PrimaryTextOffer {
  // The paste owns the offer and may destroy it before the test looks, so the note that it was
  // served is kept in a variable of the test.
  FakeOffer(bool taken, bool& served) : taken(taken), served(served) {}
  // Answers at once in place of waiting for the deadline; the result says whether the terminal
  // asked for the text.
  bool serve_until(Deadline) override {
    served = true;
    return taken;
  }
  bool taken;
  bool& served;
};

// For xterm the key inserts PRIMARY and nothing else will do, so each case in which the Note was
// not taken from there is an error. When there is no text or PRIMARY cannot be had, no key may go
// out at all, as it would insert whatever another app has selected.
TEST_F(PasteFixture, XtermGetsShiftInsertWithTheNoteOfferedOnPrimary) {
  struct Case {
    const char* name;
    std::optional<std::string> clipboard;  // none: no text on it (an image Note)
    bool offered, taken;
    std::vector<std::string> events, keys;
  };
  const std::string kNotTaken =
      "paste-error The terminal did not take the Note from the selection its paste key inserts";
  const std::vector<Case> cases = {
      {"taken", "note text \xe2\x9c\x93", true, true, {}, {"key shift+Insert"}},
      {"never asked for", "note text", true, false, {kNotTaken}, {"key shift+Insert"}},
      {"PRIMARY not ours", "note text", false, false, {kNotTaken}, {}},
      {"no text", std::nullopt, false, false, {kNotTaken}, {}},
  };
  for (const auto& c : cases) {
    xdotool.clear_calls();
    events.clear();
    xdotool.set_window_class("xterm", "XTerm");
    std::vector<std::string> offered_texts;
    bool served = false;
    primary.clipboard_text = [&]() -> fw::Result<std::string> {
      // Stands for a clipboard without text, as with an image Note.
      if (!c.clipboard) return fw::Result<std::string>::fail(clipboard_text::kContentNotAvailable);
      return *c.clipboard;
    };
    primary.offer = [&](std::string text, const ExternalAppTarget& target,
                        Deadline) -> std::unique_ptr<PrimaryTextOffer> {
      // The offer is made for the very window and process found as the target.
      EXPECT_EQ(target, (ExternalAppTarget{4242, 31337}));
      offered_texts.push_back(text);
      // A null offer means that PRIMARY could not be taken.
      if (!c.offered) return nullptr;
      return std::make_unique<FakeOffer>(c.taken, served);
    };
    EXPECT_TRUE(paste()) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(key_presses(), c.keys) << c.name;
    // The text must be offered once and byte for byte, including the check mark outside ASCII in
    // the first case. Without clipboard text, no offer may be tried.
    if (c.clipboard) EXPECT_EQ(offered_texts, std::vector<std::string>{*c.clipboard}) << c.name;
    else EXPECT_TRUE(offered_texts.empty()) << c.name;
    // Served only once the key is out: the terminal asks when it arrives.
    EXPECT_EQ(served, c.offered) << c.name;
  }
}

// A window whose process cannot be read may be a terminal (Ctrl+V pastes
// nothing there) or an application: Shift+Insert with the Note on both
// selections pastes in either, and an application that never asks for
// PRIMARY has pasted all the same.
TEST_F(PasteFixture, AWindowOfUnknownKindGetsShiftInsertWithTheNoteOnBothSelections) {
  struct Case {
    const char* name;
    std::optional<std::string> clipboard;  // none: an image Note
    bool offered, taken;
  };
  const std::vector<Case> cases = {
      {"a terminal takes PRIMARY", "note text", true, true},
      {"an application reads CLIPBOARD", "note text", true, false},
      {"PRIMARY not ours", "note text", false, false},
      {"an image Note", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    xdotool.clear_calls();
    events.clear();
    xdotool.set_window_class("kgx", "org.gnome.Console");
    // The window names a pid but its facts cannot be read. With a class outside the list, this
    // makes the kind unknown.
    xdotool.set_process_unreadable();
    std::vector<std::string> offered_texts;
    bool served = false;
    primary.clipboard_text = [&]() -> fw::Result<std::string> {
      if (!c.clipboard) return fw::Result<std::string>::fail(clipboard_text::kContentNotAvailable);
      return *c.clipboard;
    };
    primary.offer = [&](std::string text, const ExternalAppTarget&, Deadline) -> std::unique_ptr<PrimaryTextOffer> {
      offered_texts.push_back(text);
      if (!c.offered) return nullptr;
      return std::make_unique<FakeOffer>(c.taken, served);
    };
    EXPECT_TRUE(paste()) << c.name;
    // Unlike with xterm, no case is an error: an application takes the Note from CLIPBOARD, so an
    // offer that was refused or never asked for proves nothing.
    EXPECT_TRUE(events.empty()) << c.name << ": " << (events.empty() ? "" : events.front());
    // The key goes out even with nothing on PRIMARY, as for an image Note, which an application
    // can still paste.
    EXPECT_EQ(key_presses(), std::vector<std::string>{"key shift+Insert"}) << c.name;
    if (c.clipboard) EXPECT_EQ(offered_texts, std::vector<std::string>{*c.clipboard}) << c.name;
    EXPECT_EQ(served, c.offered) << c.name;
  }
}

TEST_F(PasteFixture, TheNoteForPrimaryIsReadWithinThePastesDeadline) {
  // A clipboard read that hangs (a busy component, a slow X server) while
  // the paste holds NATIVE_SETUP_LOCK: the paste gives up at its deadline.
  xdotool.set_window_class("xterm", "XTerm");
  // The three times are set apart on purpose: the paste has 1 s, the read may hang for 10 s, and
  // the test accepts under 5 s. A paste that waited for the read would miss that limit.
  budget = 1s;
  std::promise<void> release;
  // A shared future can be copied into the callback, so the abandoned read still has a valid one
  // after the paste gave up on it.
  auto released = release.get_future().share();
  primary.clipboard_text = [released]() -> fw::Result<std::string> {
    // Bounded, so a paste that does wait for the read fails the test and does not hang it.
    released.wait_for(10s);
    return std::string("late");
  };
  primary.offer = [](std::string, const ExternalAppTarget&, Deadline) -> std::unique_ptr<PrimaryTextOffer> {
    ADD_FAILURE() << "nothing to offer before the read answers";
    return nullptr;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(paste());
  const auto took = std::chrono::steady_clock::now() - started;
  // Lets the abandoned read end before the checks below, the last of which needs its gate to open
  // again.
  release.set_value();
  EXPECT_EQ(events,
            std::vector<std::string>{"paste-error The terminal did not take the Note from the selection its paste "
                                     "key inserts"});
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(key_presses().empty());
  // The abandoned read ends on its own thread and reopens the read gate.
  EXPECT_TRUE(CLIPBOARD_READ_GATE.admit_read_until(in(5s)));
  // The line above took the gate for this test, so it must be given back, or later reads in this
  // process would find it busy.
  CLIPBOARD_READ_GATE.finish_read_worker();
}

TEST(CopyKeys, CtrlCGoesInAsRealInputAndAFailedRunReleasesIt) {
  FakeXdotool xdotool;
  const ExternalAppTarget target{4242, 31337};
  EXPECT_TRUE(send_copy_shortcut(target, in(5s), xdotool.env()));
  // The key run names no window. With one, xdotool sends synthetic events, which some programs
  // ignore; without one, the key goes to the focused window as if typed. That is why the target is
  // checked just before. No check follows the key here, as one does after a paste.
  EXPECT_EQ(xdotool.calls(), (std::vector<std::string>{"getactivewindow", "getwindowpid 4242", "key ctrl+c"}));

  xdotool.clear_calls();
  xdotool.fail_key(1, "X Error of failed request:  BadWindow\n");
  EXPECT_EQ(send_copy_shortcut(target, in(5s), xdotool.env()),
            fw::Status::fail("Linux selection capture requires a working X11 session (xdotool failed: X Error of "
                             "failed request:  BadWindow).",
                             "needs-x11"));
  // Ctrl may be down when a run fails half-way, so a release of the same keys follows, and the
  // error returned is still that of the key run.
  EXPECT_EQ(xdotool.calls(),
            (std::vector<std::string>{"getactivewindow", "getwindowpid 4242", "key ctrl+c", "keyup ctrl+c"}));
}

TEST(CopyKeys, HeldModifiersAreLetGoBeforeTheKeysAndNeverPressedAgain) {
  // The user may let go of Alt while the run goes: a modifier the run
  // pressed back would then stay held.
  struct Case {
    // Keycodes reported as still down once the wait for the keys is over.
    std::vector<std::uint8_t> held;
    std::string keys;
    std::string run;
  } cases[] = {
      {{}, "ctrl+c", "key ctrl+c"},
      {{64}, "ctrl+c", "keyup 64 key ctrl+c"},                              // Alt of Alt+S
      {{50, 64, 108}, "shift+Insert", "keyup 50 64 108 key shift+Insert"},  // Shift and both Alts
      {{9, 64}, "ctrl+v", "keyup 64 key ctrl+v"},                           // a lone digit is no keycode to xdotool
  };
  for (const auto& c : cases) {
    FakeXdotool xdotool;
    auto env = xdotool.env();
    env.wait_keys_released = [&](Deadline) { return KeyboardHold{true, c.held}; };
    // The last argument is the check made before the keys. It passes without asking xdotool, so
    // the key run is the only call logged.
    EXPECT_TRUE(send_keys_to_target(env, c.keys, in(5s), "paste", [] { return fw::ok_status(); }));
    // Release and press share one xdotool run: with 64 held, \"keyup 64 key ctrl+c\" is a single
    // entry. No entry after it presses 64 again.
    EXPECT_EQ(xdotool.calls(), std::vector<std::string>{c.run}) << c.run;
  }
}

}  // namespace
