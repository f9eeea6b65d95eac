#include "app/run.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <source_location>
#include <string_view>
#include <utility>

#include "app/app_setup.h"
#include "app/commands.h"
#include "app/component_calls.h"
#include "app/component_registry.h"
#include "app/deep_links.h"
#include "app/window_controller.h"
#include "common/app_threads.h"
#include "common/host_log.h"
#include "common/native_setup.h"
#include "config/app_context.h"
#include "framework/components/store.h"
#include "framework/threads.h"

namespace quillory {

std::atomic<bool> PENDING_APP_EXIT_REQUEST{false};
std::atomic<bool> APP_EXIT_AUTHORIZED{false};

namespace {

// As much as a file system short of space still takes in its last blocks.
constexpr std::size_t kCopyProbeBytes = 4096;

std::string deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
  return std::to_string(deadline.count()) + " ms";
}

fw::Status emit_exit_request(fw::App& app) {
  PENDING_APP_EXIT_REQUEST.store(true);
  // A page that stops answering (hung, or its window destroyed by another
  // client) must not keep the process.
  const auto deadline = exit_answer_deadline();
  app.exit_within(deadline, 0,
                  "[APP] The page did not finish its durable shutdown and has not answered for " +
                      deadline_text(deadline) + "; saving what the host holds and ending the process");
  if (auto sent = app.emit(kRequestAppExitEvent, nullptr); !sent) {
    return "Failed to request durable app exit: " + sent.error();
  }
  return fw::ok_status();
}

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kExitCodeStartupFailure);
}

// The context is large and built once; give it a thread with room to spare.
std::unique_ptr<AppContext> build_context_on_own_thread() {
  std::unique_ptr<AppContext> context;
  auto thread = fw::spawn_named_thread("quillory-app-context", kContextThreadStackBytes, [&] {
    try {
      context = std::make_unique<AppContext>(build_app_context());
    } catch (...) {
      context.reset();
    }
  });
  if (!thread) fail_startup("unable to create thread with 8MiB stack");
  thread.value().join();
  if (!context) fail_startup("error: the generated application context failed during creation");
  return context;
}

}  // namespace

fw::Status request_renderer_exit(fw::App& app) { return emit_exit_request(app); }

fw::Status tray_quit_app(fw::App& app) {
  std::lock_guard lock(NATIVE_SETUP_LOCK);
  if (NATIVE_SETUP_CLOSED) {
    host_log()->info("[TRAY] Retrying durable renderer shutdown after native quiescence began");
  } else {
    host_log()->info("[TRAY] Quit app triggered - requesting durable renderer shutdown");
  }
  return emit_exit_request(app);
}

fw::Status exit_app(fw::App& app) {
  host_log()->info("[APP] exit_app command invoked - exiting application");
  APP_EXIT_AUTHORIZED.store(true);
  app.exit(0);
  return fw::ok_status();
}

bool take_pending_app_exit() { return PENDING_APP_EXIT_REQUEST.exchange(false); }

fw::Status hold_app_exit() {
  // The call itself renews the exit deadline; one line says why the quit waits.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) host_log()->info("[APP] The page holds the exit until its shutdown can finish");
  return fw::ok_status();
}

fw::Result<std::string> unsaved_copy_folder(fw::App& app) {
  using R = fw::Result<std::string>;
  const auto store = app.data_dir() / kStoreFileName;
  // The folders the exit's save keeps a copy in, in its order; the first
  // that takes a small write now is where the copy would go.
  for (const auto& folder : fw::kept_aside_folders(app, store)) {
    const auto probe = folder / ".unsaved-copy-probe";
    const bool takes_writes = fw::write_file_atomically(probe, std::string(kCopyProbeBytes, '\0')).ok();
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    if (takes_writes) return R(folder.string());
  }
  return R::fail("no folder takes writes for a copy of " + store.filename().string());
}

std::chrono::milliseconds exit_answer_deadline() {
#ifdef QUILLORY_AUTOMATION
  if (const char* text = std::getenv(kTestExitDeadlineEnv); text && *text) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kExitAnswerDeadline;
}

void handle_run_event(fw::App& app, fw::RunEvent& event) {
  if (event.kind != fw::RunEvent::Kind::ExitRequested) return;
  if (APP_EXIT_AUTHORIZED.load()) {
    host_log()->info("[APP] Authorized exit requested - allowing application to exit");
    return;
  }
  host_log()->info("[APP] Exit requested - waiting for durable renderer shutdown");
  event.prevent_exit();
  if (auto requested = request_renderer_exit(app); !requested) {
    capture_native_error("[APP] Failed to request durable app exit", requested.error());
  }
}

bool automation_requested(const std::vector<std::string>& args) {
#ifdef QUILLORY_AUTOMATION
  for (const auto& arg : args) {
    if (arg == "--automation") return true;
  }
#else
  (void)args;
#endif
  return false;
}

std::vector<fw::TrustedCertificate> test_trusted_certificates() {
#ifdef QUILLORY_AUTOMATION
  // The loopback stand-ins of a test build make their certificate at start.
  const char* path = std::getenv(kTestBackendCertificateEnv);
  if (path && *path) return {{"127.0.0.1", path}};
#endif
  return {};
}

int run(int argc, char** argv) {
#ifndef QUILLORY_AUTOMATION
  // A release build has no automation: say so rather than start without it.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      std::fputs("quillory: this build does not support --automation\n", stderr);
      return 2;
    }
  }
#endif
  // What people copy ends up in the toolkit's and web engine's caches too:
  // everything this process and its web processes create is the user's alone.
  ::umask(077);
  // Mesa keeps its shader cache under HOME in a mapped file: on a full disk a
  // write to it kills the web process. Shaders are compiled afresh instead.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  // Create the host logger on the framework's sinks before anything logs, so
  // no early line registers a logger of that name that bypasses the log file.
  (void)host_log();
  auto crash_reporting = start_crash_reporting();
  host_log()->info("Starting application");

  // The components take their settings (update endpoint, URL schemes) from
  // the context, so it is built before they are registered.
  auto context = build_context_on_own_thread();

  fw::AppBuilder builder;
  register_components(builder, *context);
  builder.on_page_load(handle_page_load)
      .setup([](fw::App& app) { (void)app_setup(app); })
      .invoke_handler(dispatch_command)
      .on_window_event(handle_window_event);

  fw::AppConfig config = to_app_config(*context, automation_requested(std::vector<std::string>(argv, argv + argc)));
  config.trusted_certificates = test_trusted_certificates();
  config.web_engine = web_engine_options(fw::gpu_render_node_available());

  auto app = builder.build(std::move(config), argc, argv);
  if (!app) {
    capture_native_error("[APP] Failed to build the application", app.error());
    // A start-up that cannot build its application is a crash: report it, exit 101.
    const std::string message = "error while running the application: " + app.error();
    const auto here = std::source_location::current();
    report_panic(here.file_name(), here.line(), here.column(), message);
    fail_startup(message);
  }
  const int code = fw::run(*app.value(), handle_run_event);
  // Threads that use the App are woken and joined while it still exists.
  app_threads().stop_and_join();
  return code;
}

}  // namespace quillory
