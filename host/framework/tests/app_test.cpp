// Application core without a display: routing, events, state and exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "framework/app.h"
#include "framework/app_impl.h"

namespace {

// Serves one command that echoes its arguments and one that throws, and appends the kind of each
// run event to a vector it does not own. That vector must outlive the app holding the component.
struct Recorder : fw::Component {
  std::string n;
  std::vector<fw::RunEvent::Kind>* seen;
  Recorder(std::string name, std::vector<fw::RunEvent::Kind>* s)
      : fw::Component({
            {"echo", fw::RunsOn::Main, [](fw::App&, const fw::InvocationPtr& call) { call->resolve(call->args()); }},
            {"boom", fw::RunsOn::Main,
             [](fw::App&, const fw::InvocationPtr&) { throw std::runtime_error("component exploded"); }},
        }),
        n(std::move(name)),
        seen(s) {}
  std::string name() const override { return n; }
  void on_run_event(fw::App&, fw::RunEvent& ev) override { seen->push_back(ev.kind); }
};

// What one call came back with. `done` stays false when nothing answered, which keeps a missing
// answer apart from a refusal.
struct Answer {
  bool done = false;
  bool ok = false;
  fw::Json value;
};

class AppCore : public ::testing::Test {
 protected:
  // Declared before `app` and so destroyed after it: events raised while the app is torn down
  // still find a live vector.
  std::vector<fw::RunEvent::Kind> component_events;
  std::unique_ptr<fw::App> app;
  // Borrowed from `app`, for the internals that the public interface does not offer; it dangles
  // once `app` is reset.
  fw::detail::AppImpl* impl = nullptr;

  // Builds the app with the recorder and a small application handler. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void make(fw::CommandAuthorizer authorize = {}) {
    fw::AppBuilder b;
    b.component(std::make_unique<Recorder>("rec", &component_events));
    b.invoke_handler([](fw::App&, const fw::InvocationPtr& call) {
      if (call->command() == "ping") {
        call->resolve("pong");
        return true;
      }
      // The exception must come back to the caller as a failed answer carrying its text, as the
      // routing table below expects.
      if (call->command() == "throws") throw std::runtime_error("handler exploded");
      if (call->command() == "drops") return true;  // never answers
      return false;
    });
    fw::AppConfig cfg;
    cfg.identifier = "org.example.FwCoreTest";
    cfg.version = "1.2.3";
    cfg.authorize = std::move(authorize);
    char arg0[] = "fw_tests";
    char* argv[] = {arg0, nullptr};
    auto built = b.build(std::move(cfg), 1, argv);
    ASSERT_TRUE(built.ok()) << built.error();
    app = std::move(built.value());
    impl = static_cast<fw::detail::AppImpl*>(app.get());
  }

  // Routes one command as if a page labelled "main" had sent it and returns what was answered by
  // then. The callback shares ownership of the Answer, so a late reply writes to live memory, but
  // it does not show in the copy returned here.
  Answer call(const std::string& cmd, fw::Json args = fw::Json::object()) {
    auto a = std::make_shared<Answer>();
    auto inv =
        std::make_shared<fw::Invocation>(cmd, std::move(args), "main", "app://localhost", [a](bool ok, fw::Json v) {
          a->done = true;
          a->ok = ok;
          a->value = std::move(v);
        });
    impl->route(inv);
    inv.reset();  // a handler that kept nothing has answered or is dropped now
    return *a;
  }

  // Turns the default main context without blocking until `done` holds or five seconds pass. It
  // reports nothing on a timeout, so callers check the condition again afterwards.
  static void spin_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  }
};

TEST_F(AppCore, CommandRouting) {
  make([](const std::string& component, const std::string& cmd, const std::string&) -> fw::Status {
    // The text of a refusal is what the caller receives as the error value.
    if (component == "rec" && cmd == "secret") return std::string("Command plugin:rec|secret not allowed by ACL");
    return fw::ok_status();
  });
  struct Case {
    const char* cmd;
    bool ok;
    fw::Json value;
  };
  // Names without the "plugin:" prefix go to the application handler and match by case. With a
  // component and a bar, the not-found message holds only the part after the bar:
  // "plugin:rec|missing" gives "Command missing not found". Without a bar, "plugin:rec" is
  // reported whole.
  const Case cases[] = {
      {"ping", true, "pong"},
      {"Ping", false, "Command Ping not found"},
      {"nothing_here", false, "Command nothing_here not found"},
      {"throws", false, "handler exploded"},
      {"plugin:rec|echo", true, fw::Json::object()},
      {"plugin:rec|secret", false, "Command plugin:rec|secret not allowed by ACL"},
      {"plugin:rec|missing", false, "Command missing not found"},
      {"plugin:rec|boom", false, "component exploded"},
      {"plugin:nope|x", false, "Command x not found"},
      {"plugin:menu|new", false, "Command new not found"},
      {"plugin:app|version", true, "1.2.3"},
      {"plugin:app|nothing", false, "Command nothing not found"},
      {"plugin:window|nothing", false, "Command nothing not found"},
      // The name is checked before any argument is read.
      {"plugin:image|new", false, "Command new not found"},
      {"plugin:image|from_bytes", false, "Command from_bytes not found"},
      {"plugin:image|from_path", false, "Command from_path not found"},
      {"plugin:resources|open", false, "Command open not found"},
      {"plugin:image|size", false, "command plugin:image|size missing required key rid"},
      {"plugin:resources|close", false, "command plugin:resources|close missing required key rid"},
      {"plugin:rec", false, "Command plugin:rec not found"},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd);
    // An unanswered call would leave the default values, and comparing those would mislead, so the
    // test stops here.
    ASSERT_TRUE(a.done) << c.cmd;
    EXPECT_EQ(a.ok, c.ok) << c.cmd;
    EXPECT_EQ(a.value, c.value) << c.cmd;
  }
  // The handler claims this command but keeps no reference to the call. Letting go of the last
  // reference must itself produce a failed answer, or a page would wait for ever.
  auto dropped = call("drops");
  ASSERT_TRUE(dropped.done);
  EXPECT_FALSE(dropped.ok);
}

// A name-based authorizer sees every "plugin:" name whole, also one without
// "|", before any routing; application commands never reach it.
TEST_F(AppCore, NameAuthorizerRefusesBeforeRouting) {
  std::vector<std::string> seen;
  fw::AppBuilder b;
  fw::AppConfig cfg;
  cfg.identifier = "org.example.FwCoreTest";
  cfg.authorize_command = [&](const std::string& name, const std::string& label) -> fw::Status {
    // Records name and window label together, so the final comparison checks the order of the
    // questions as well as their content.
    seen.push_back(name + "@" + label);
    if (name == "plugin:app|version") return fw::ok_status();
    return "Command " + name + " not allowed by ACL";
  };
  char arg0[] = "fw_tests";
  char* argv[] = {arg0, nullptr};
  auto built = b.build(std::move(cfg), 1, argv);
  ASSERT_TRUE(built.ok()) << built.error();
  app = std::move(built.value());
  impl = static_cast<fw::detail::AppImpl*>(app.get());
  struct Case {
    const char* cmd;
    bool ok;
    fw::Json value;
  } const cases[] = {
      {"plugin:foo", false, "Command plugin:foo not allowed by ACL"},
      {"plugin:foo|", false, "Command plugin:foo| not allowed by ACL"},
      {"plugin:image|new", false, "Command plugin:image|new not allowed by ACL"},
      {"plugin:app|version", true, ""},
      {"own_command", false, "Command own_command not found"},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd);
    ASSERT_TRUE(a.done) << c.cmd;
    EXPECT_EQ(a.ok, c.ok) << c.cmd;
    EXPECT_EQ(a.value, c.value) << c.cmd;
  }
  // Five calls leave four entries: each prefixed name was asked about once, and "own_command" is
  // absent.
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin:foo@main", "plugin:foo|@main", "plugin:image|new@main",
                                            "plugin:app|version@main"}));
}

// State is keyed by type. The second int is refused and the first value, 1, stays; a string is
// another type and is accepted.
TEST_F(AppCore, StateFirstRegistrationWins) {
  make();
  EXPECT_EQ(app->try_state<int>(), nullptr);
  EXPECT_TRUE(app->manage(std::make_shared<int>(1)));
  EXPECT_FALSE(app->manage(std::make_shared<int>(2)));
  EXPECT_EQ(*app->try_state<int>(), 1);
  EXPECT_TRUE(app->manage(std::make_shared<std::string>("other type")));
}

TEST_F(AppCore, EmitFromWorkersReachesListenerOnMainLoop) {
  make();
  std::atomic<int> received{0};
  std::atomic<bool> on_main{true};
  // Not atomic, unlike the counters: it relies on the listener running on the main thread, where
  // the test also reads it.
  std::vector<int> order;
  auto id = app->listen("tick", [&](const fw::Json& payload) {
    if (!app->on_main_thread()) on_main = false;
    order.push_back(payload["n"].get<int>());
    ++received;
  });
  // Fails the test if an event is delivered by anything looser than its own name.
  app->listen("other", [&](const fw::Json&) { ADD_FAILURE() << "wrong event delivered"; });
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) {
    app->spawn_task([this, i] { EXPECT_TRUE(app->emit("tick", fw::Json{{"n", i}})); });
  }
  // Workers may post in any order, so this part checks only the count and the thread. Order is
  // checked below, where a single thread emits.
  spin_until([&] { return received == kEvents; });
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(on_main);

  // From the main thread too, emit only posts.
  order.clear();
  app->emit("tick", fw::Json{{"n", 1}});
  app->emit("tick", fw::Json{{"n", 2}});
  // Still empty right after two emits: the listener does not run inside emit, so an emitter is not
  // re-entered by its own event.
  EXPECT_TRUE(order.empty());
  spin_until([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  app->unlisten(id);
  app->emit("tick", fw::Json{{"n", 3}});
  // An absence cannot be waited for, so the loop gets twenty turns in which a wrong delivery to
  // the removed listener would show.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(order.size(), 2u);
  // A name with a space and an exclamation mark is refused, and emit says so by returning false.
  EXPECT_FALSE(app->emit("bad name!", nullptr));
}

// The components do see both requests; what the hook keeps from them is Exit. A prevented request
// leaves nothing behind, so the second exit(0) asks the hook anew.
TEST_F(AppCore, ExitPreventedByRunHookReachesNoComponent) {
  make();
  int requests = 0;
  impl->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested) {
      ++requests;
      ev.prevent_exit();
    }
  };
  app->exit(0);
  app->exit(0);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(component_events,
            (std::vector<fw::RunEvent::Kind>{fw::RunEvent::Kind::ExitRequested, fw::RunEvent::Kind::ExitRequested}));
}

// Three exits with three codes show which one counts: 4 is refused by the hook, 7 goes through,
// and 9 comes too late to change the code or raise a second Exit.
TEST_F(AppCore, AuthorisedExitDeliversExitOnce) {
  make();
  bool authorised = false;
  std::vector<int> hook_exit_codes;
  impl->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested && !authorised) ev.prevent_exit();
    if (ev.kind == fw::RunEvent::Kind::Exit) hook_exit_codes.push_back(ev.code);
  };
  app->exit(4);
  authorised = true;
  // The flag is set before the thread starts, so the hook sees it once the posted exit runs.
  // join() only proves that the request was made; the loop still has to turn for it to take
  // effect.
  std::thread([this] { app->exit(7); }).join();  // from another thread: posted to the loop
  spin_until([&] { return !hook_exit_codes.empty(); });
  app->exit(9);  // already exiting
  EXPECT_EQ(hook_exit_codes, std::vector<int>{7});
  EXPECT_EQ(std::count(component_events.begin(), component_events.end(), fw::RunEvent::Kind::Exit), 1);
}

// A holder of the exit that never answers: the deadline ends the loop, with
// Exit for the components, and without asking the hook again.
TEST_F(AppCore, AnExitHeldPastItsDeadlineEndsWithoutTheHook) {
  make();
  int requests = 0;
  std::vector<int> hook_exit_codes;
  impl->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested) {
      ++requests;
      ev.prevent_exit();
    }
    if (ev.kind == fw::RunEvent::Kind::Exit) hook_exit_codes.push_back(ev.code);
  };
  app->exit(0);
  // The first deadline and its code stand. The second call, with an hour and code 5, neither
  // postpones the end nor replaces code 3.
  app->exit_within(std::chrono::milliseconds(50), 3, "held too long");
  app->exit_within(std::chrono::hours(1), 5, "a later deadline changes nothing");
  spin_until([&] { return !hook_exit_codes.empty(); });
  // One request, from exit(0): neither arming the deadline nor reaching it raises ExitRequested
  // again.
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(hook_exit_codes, std::vector<int>{3});
  EXPECT_EQ(std::count(component_events.begin(), component_events.end(), fw::RunEvent::Kind::Exit), 1);
}

// The deadline is for a page that stopped answering: calls from the page keep
// the process past it; once they stop, the deadline counts from the last one.
TEST_F(AppCore, AnExitHeldByAPageThatKeepsCallingOutlivesItsDeadline) {
  make();
  std::vector<int> exit_codes;
  impl->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested) ev.prevent_exit();
    if (ev.kind == fw::RunEvent::Kind::Exit) exit_codes.push_back(ev.code);
  };
  const auto deadline = std::chrono::milliseconds(150);
  app->exit(0);
  app->exit_within(deadline, 3, "the page stopped answering");
  // Six deadlines long, a call each third of one.
  const auto start = std::chrono::steady_clock::now();
  auto last_call = start;
  // Runs for 900 ms with a call about every 50 ms against a deadline of 150 ms, so without the
  // calls pushing it back the exit would come early in this loop.
  while (std::chrono::steady_clock::now() - start < deadline * 6) {
    ASSERT_TRUE(call("ping").ok);
    last_call = std::chrono::steady_clock::now();
    // The loop keeps turning between calls, so an expired deadline gets its chance to fire; a
    // plain sleep would hide an early end.
    const auto next = std::chrono::steady_clock::now() + deadline / 3;
    while (std::chrono::steady_clock::now() < next) g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_TRUE(exit_codes.empty()) << "ended while the page answered";
  spin_until([&] { return !exit_codes.empty(); });
  // Measured from the last call, not from exit_within: a full deadline of silence has to pass
  // before the exit.
  EXPECT_GE(std::chrono::steady_clock::now() - last_call, deadline);
  EXPECT_EQ(exit_codes, std::vector<int>{3});
}

// Calls alone never hold an exit for ever: past 30 deadlines of a held exit
// the loop ends though the page still calls.
TEST_F(AppCore, APageThatKeepsCallingHoldsAnExitOnlyUpToItsBound) {
  make();
  std::vector<int> exit_codes;
  impl->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested) ev.prevent_exit();
    if (ev.kind == fw::RunEvent::Kind::Exit) exit_codes.push_back(ev.code);
  };
  const auto deadline = std::chrono::milliseconds(100);
  app->exit(0);
  // Taken before the deadline is armed, so the time measured at the end cannot come out shorter
  // than the hold itself.
  const auto start = std::chrono::steady_clock::now();
  app->exit_within(deadline, 3, "the page stopped answering");
  // Calls come about every 25 ms, well inside the 100 ms deadline, so silence cannot end the exit
  // and only the bound of 30 deadlines, 3 seconds, can. The 30-second limit just keeps a failing
  // test from running for ever.
  while (exit_codes.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    ASSERT_TRUE(call("ping").ok);
    const auto next = std::chrono::steady_clock::now() + deadline / 4;
    while (std::chrono::steady_clock::now() < next) g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_EQ(exit_codes, std::vector<int>{3}) << "a page that keeps calling held the exit for ever";
  EXPECT_GE(std::chrono::steady_clock::now() - start, deadline * 30);
}

// The first termination signal asks the holder; a second one, while the exit
// still waits on it, ends the loop with the components saving.
TEST_F(AppCore, ASecondTerminationSignalEndsAHeldExit) {
  make();
  int requests = 0;
  std::vector<int> exit_codes;
  impl->run_hook = [&](fw::App& a, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested) {
      ++requests;
      ev.prevent_exit();
      // Armed from inside the request, as a holder would do it. An hour is far beyond the test, so
      // only the second signal can end the exit.
      a.exit_within(std::chrono::hours(1), 0, "never");
    }
    if (ev.kind == fw::RunEvent::Kind::Exit) exit_codes.push_back(ev.code);
  };
  // Calls the handling directly, with no real signal sent. The checks follow without turning the
  // loop, so the effects must be complete when the call returns.
  impl->take_termination_signal();
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(exit_codes.empty());
  impl->take_termination_signal();
  EXPECT_EQ(requests, 1) << "the second signal asked the holder again";
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(std::count(component_events.begin(), component_events.end(), fw::RunEvent::Kind::Exit), 1);
}

// Every quit tells the components an exit waits; only the first arms the deadline.
TEST_F(AppCore, EachHeldQuitRaisesExitPending) {
  make();
  impl->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::ExitRequested) ev.prevent_exit();
  };
  app->exit_within(std::chrono::hours(1), 0, "never");
  app->exit_within(std::chrono::hours(1), 0, "never");
  // Both events are counted without turning the loop, so each is raised during its exit_within
  // call. The hour-long deadline keeps Exit out of the picture.
  EXPECT_EQ(std::count(component_events.begin(), component_events.end(), fw::RunEvent::Kind::ExitPending), 2);
  EXPECT_EQ(std::count(component_events.begin(), component_events.end(), fw::RunEvent::Kind::Exit), 0);
}

// A component that could not save what it holds fails the exit code.
TEST_F(AppCore, AComponentThatCouldNotSaveFailsTheExitCode) {
  struct Unsaved : fw::Component {
    std::string name() const override { return "unsaved"; }
    void on_run_event(fw::App&, fw::RunEvent& ev) override {
      // Raises the code while Exit is being delivered. The hook below sees 1 although exit(0) was
      // called, so components must get Exit before the hook does.
      if (ev.kind == fw::RunEvent::Kind::Exit) ev.fail_exit(1);
    }
  };
  fw::AppBuilder b;
  b.component(std::make_unique<Unsaved>());
  fw::AppConfig cfg;
  cfg.identifier = "org.example.FwCoreTest";
  char arg0[] = "fw_tests";
  char* argv[] = {arg0, nullptr};
  auto built = b.build(std::move(cfg), 1, argv);
  ASSERT_TRUE(built.ok()) << built.error();
  // Starts at a code that is never used here, so a hook that did not run is not mistaken for a
  // result.
  int seen = -1;
  auto* unsaved = static_cast<fw::detail::AppImpl*>(built.value().get());
  unsaved->run_hook = [&](fw::App&, fw::RunEvent& ev) {
    if (ev.kind == fw::RunEvent::Kind::Exit) seen = ev.code;
  };
  built.value()->exit(0);
  EXPECT_EQ(seen, 1);
}

// A loop that stops turning while an exit waits (a display that does not
// answer holds the toolkit in a round trip): the exit watch gives the
// components their Exit, without the display, and ends the process.
TEST(AppCoreDeath, ALoopStuckDuringAHeldExitIsEndedAfterTheComponentsSaved) {
  // Runs the child by starting the test binary afresh rather than continuing from a bare fork,
  // which matters because the app uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Saver : fw::Component {
    std::string name() const override { return "saver"; }
    void on_run_event(fw::App&, fw::RunEvent& ev) override {
      // Written to stderr because that is the stream EXPECT_EXIT matches. The flag is part of the
      // condition, so an ordinary Exit would leave the text out and fail the test.
      if (ev.kind == fw::RunEvent::Kind::Exit && ev.without_display) std::fputs("saved without the display\n", stderr);
    }
  };
  const auto held_with_a_stuck_loop = [] {
    fw::AppBuilder b;
    b.component(std::make_unique<Saver>());
    fw::AppConfig cfg;
    cfg.identifier = "org.example.FwCoreTest";
    char arg0[] = "fw_tests";
    char* argv[] = {arg0, nullptr};
    auto built = b.build(std::move(cfg), 1, argv);
    // Exit codes 90 and 91 mark a failed build and a watch that never acted, so neither can pass
    // for the expected 7.
    if (!built.ok()) std::exit(90);
    auto* impl = static_cast<fw::detail::AppImpl*>(built.value().get());
    impl->run_hook = [](fw::App&, fw::RunEvent& ev) {
      if (ev.kind == fw::RunEvent::Kind::ExitRequested) ev.prevent_exit();
    };
    built.value()->exit(0);
    built.value()->exit_within(std::chrono::milliseconds(200), 7, "held");
    // Blocks the main thread, so no timer of the loop can fire at 200 ms. Only another thread can
    // end the process before the five seconds are over.
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the loop never turns
    std::exit(91);
  };
  EXPECT_EXIT(held_with_a_stuck_loop(), ::testing::ExitedWithCode(7), "saved without the display");
}

// A watch thread found the loop stuck and has the components saving when the
// display goes: the process ends once the save is done, with its code, not
// with the display's code half-way through the file.
TEST(AppCoreDeath, ADisplayLostWhileAWatchSavesWaitsForTheSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct SlowSaver : fw::Component {
    std::atomic<bool>* saving;
    explicit SlowSaver(std::atomic<bool>* s) : saving(s) {}
    std::string name() const override { return "slow-saver"; }
    void on_run_event(fw::App&, fw::RunEvent& ev) override {
      if (ev.kind != fw::RunEvent::Kind::Exit) return;
      saving->store(true);
      // Long enough for the display loss to arrive in the middle of the save. The text comes after
      // the sleep, so a process ended too soon never prints it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::fputs("saved in full\n", stderr);
    }
  };
  const auto display_lost_mid_save = [] {
    // Static, so the flag outlives the lambda's frame while the detached thread may still use it
    // through the component.
    static std::atomic<bool> saving{false};
    fw::AppBuilder b;
    b.component(std::make_unique<SlowSaver>(&saving));
    fw::AppConfig cfg;
    cfg.identifier = "org.example.FwCoreTest";
    char arg0[] = "fw_tests";
    char* argv[] = {arg0, nullptr};
    auto built = b.build(std::move(cfg), 1, argv);
    if (!built.ok()) std::exit(90);
    // Ownership is given up on purpose: the detached thread uses the app until the process ends,
    // so it must not be destroyed on the way out.
    auto* impl = static_cast<fw::detail::AppImpl*>(built.value().release());
    std::thread([impl] { impl->end_without_display(0, "the loop is stuck"); }).detach();
    while (!saving.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called only once the save has begun. It has to wait for the other thread, whose code 0 is
    // the one the process must end with.
    impl->end_on_display_loss();
  };
  EXPECT_EXIT(display_lost_mid_save(), ::testing::ExitedWithCode(0), "saved in full");
}

}  // namespace

namespace {

TEST(WireText, InvalidUtf8IsReplacedNotThrown) {
  fw::Json payload = {{"text", std::string("ok\xff")}};
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, which is encoded as the
  // three bytes EF BF BD; the valid "ok" before it is kept.
  EXPECT_EQ(fw::detail::wire_text(payload), "{\"text\":\"ok\xef\xbf\xbd\"}");
}

}  // namespace

namespace {

// Holds blocking tasks until released, or until a generous bound passes.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Never set back to false, so a wait() that starts after release() returns at once.
  bool open = false;
  int waiting = 0;
  // Announces itself through `waiting` before it blocks, so a test can tell that the task is
  // really running. The 20-second bound lets a failing test finish rather than hang in a join.
  void wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST_F(AppCore, BlockingWaitsLeaveTheWorkerPoolFree) {
  make();
  auto latch = std::make_shared<Latch>();
  constexpr int kWaits = 8;  // twice the worker pool
  for (int i = 0; i < kWaits; ++i) app->spawn_blocking([latch] { latch->wait(); });
  std::atomic<bool> ordinary_ran{false};
  app->spawn_task([&] { ordinary_ran = true; });
  spin_until([&] { return ordinary_ran.load(); });
  EXPECT_TRUE(ordinary_ran);
  {
    // `waiting` is shared with the tasks, so it is read under the lock. The waits before this
    // check add up to at most about ten seconds, less than the latch's own 20, so no task drops
    // out of the count by timing out.
    std::unique_lock lock(latch->mu);
    latch->cv.wait_for(lock, std::chrono::seconds(5), [&] { return latch->waiting == kWaits; });
    EXPECT_EQ(latch->waiting, kWaits) << "every wait runs at once, none queued behind another";
  }
  // Must come before the reset, which joins the threads; otherwise it would sit there until the
  // latch times out.
  latch->release();
  app.reset();  // joins the blocking threads, which have all returned
  EXPECT_EQ(latch->waiting, 0);
}

TEST_F(AppCore, ExitWaitsForARunningTaskEvenOneWaitingOnTheMainLoop) {
  make();
  auto latch = std::make_shared<Latch>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The task needs a plain pointer because `app` is being reset while the task still runs.
  fw::App* raw = app.get();
  app->spawn_task([latch, finished, raw] {
    latch->wait();
    // Uses the App after exit began, then waits for the main loop.
    auto answered = std::make_shared<Latch>();
    // Posted to the main thread, which by then may be inside app.reset(). Teardown therefore has
    // to keep serving posted work while it waits for the task, or the two would wait for each
    // other.
    raw->run_on_main([answered] { answered->release(); });
    std::unique_lock lock(answered->mu);
    answered->cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered->open; });
    // Keeps the task busy after its answer, so an app that waited only until the posted work was
    // done would be caught with `finished` still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished->store(true);
  });
  {
    std::unique_lock lock(latch->mu);
    // Makes sure the task has started, so the reset meets a running task and not one still in the
    // queue.
    latch->cv.wait_for(lock, std::chrono::seconds(5), [&] { return latch->waiting == 1; });
  }
  latch->release();
  app.reset();
  EXPECT_TRUE(finished->load()) << "the task ended before the App it uses";
}
