#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillory {

// Exit handshake: the host only asks the page to shut down; the process ends
// when the page, as its last step, calls exit_app.
extern std::atomic<bool> PENDING_APP_EXIT_REQUEST;
extern std::atomic<bool> APP_EXIT_AUTHORIZED;

inline constexpr const char* kRequestAppExitEvent = "request-app-exit";
// How long a quit waits for a page that has stopped calling the host before
// the host ends the process itself: room for a page saving a large store and
// stopping sync, and still well inside the time a session logout grants
// before it kills. A page that keeps calling (its shutdown steps, or its
// "hold_app_exit" while it shows why it cannot quit) keeps the process, for
// at most 30 deadlines; a termination signal while the quit is held ends it.
inline constexpr std::chrono::seconds kExitAnswerDeadline{20};
inline constexpr int kExitCodeStartupFailure = 101;
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Sets the pending flag, then emits "request-app-exit".
fw::Status request_renderer_exit(fw::App& app);
// Quit from the tray or the page; never refused, also after native setup closed.
fw::Status tray_quit_app(fw::App& app);
// The page's last shutdown step: authorises the exit and ends with code 0.
fw::Status exit_app(fw::App& app);
// True once per request; a request racing with the swap is seen by the next call.
bool take_pending_app_exit();

void handle_run_event(fw::App& app, fw::RunEvent& event);

// "--automation" turns on WebKit automation, in test builds only.
bool automation_requested(const std::vector<std::string>& args);

// Test builds accept the backend stand-in's certificate for 127.0.0.1 from
// the file this variable names; other builds never read it.
inline constexpr const char* kTestBackendCertificateEnv = "QUILLORY_TEST_BACKEND_CERT";
std::vector<fw::TrustedCertificate> test_trusted_certificates();

// Test builds take a shorter exit deadline, in milliseconds, from this
// variable, so a test outlives it in seconds; other builds never read it.
inline constexpr const char* kTestExitDeadlineEnv = "QUILLORY_TEST_EXIT_DEADLINE_MS";
std::chrono::milliseconds exit_answer_deadline();

// The page shows why its shutdown cannot finish and waits for the user: a
// sign of life that keeps the exit deadline from ending the process.
fw::Status hold_app_exit();
// Where the exit's save would keep a copy of a store it cannot write: the
// page names it when the user asks to quit anyway.
fw::Result<std::string> unsaved_copy_folder(fw::App& app);

int run(int argc, char** argv);

}  // namespace quillory
