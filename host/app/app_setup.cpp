/*
 * Brings the application up in a fixed order: tray menu state, stored settings, main window, tray
 * icon, clipboard polling state, deep links the process was started with, and last a message about
 * changes the previous end could not save. A step that fails leaves the next ones to run, so
 * app_setup returns ok on every path. Settings load early because the language they restore is the
 * one the last message is written in. Links come after the window step, so that a link can still
 * bring up a window that a hidden start has just put away.
 */
#include "app/app_setup.h"

#include <memory>

#include "app/component_calls.h"
#include "app/deep_links.h"
#include "app/tray/tray.h"
#include "app/tray/tray_state.h"
#include "app/window_controller.h"
#include "clipboard/polling_state.h"
#include "common/host_log.h"
#include "framework/components/dialog.h"
#include "framework/components/log.h"
#include "framework/components/store.h"

namespace quillory {
namespace {

const char* flag(bool v) { return v ? "true" : "false"; }

// Without a main window this ends after the log line, and start-up goes on with the tray and the
// links. The visibility query serves the log alone: neither its answer nor its failure changes
// which branch runs below.
void show_or_keep_hidden(fw::App& app, bool hidden) {
  auto log = host_log();
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) {
    log->error("[STARTUP] CRITICAL: Main window not found!");
    return;
  }
  remember_main_window(window);
  log->info("[STARTUP] Main window found - checking visibility...");
  if (auto visible = window->is_visible()) {
    log->info("[STARTUP] Window visibility status: {}", flag(visible.value()));
  } else {
    log->error("[STARTUP] Failed to check window visibility: {}", visible.error());
  }

  if (hidden) {
    log->info("[STARTUP] Hidden autostart launch detected; skipping window activation.");
    // The two calls do not depend on each other: when always-on-top cannot be cleared, the error
    // is logged and the window is still hidden.
    if (auto on_top_cleared = window->set_always_on_top(false); !on_top_cleared) {
      log->error("[WINDOW] Failed to clear always_on_top during hidden startup: {}", on_top_cleared.error());
    }
    if (auto kept_hidden = window->hide(); !kept_hidden) {
      log->error("[WINDOW] Failed to keep window hidden during startup: {}", kept_hidden.error());
    }
  } else {
    log->info("[STARTUP] Performing full window activation before shortcuts...");
    if (auto shown = show_main_window(app, "STARTUP", true); !shown) {
      log->error("[STARTUP] Failed to activate window during startup: {}", shown.error());
    }
  }
  log->info("[STARTUP] Window activation complete - ready for shortcuts");
}

void set_up_tray(fw::App& app) {
  auto log = host_log();
  log->info("[STARTUP] Setting up tray...");
  // A missing tray does not stop the start: the error is captured, a warning is logged, and the
  // caller carries on.
  if (auto tray_set_up = setup_tray_icon(app); !tray_set_up) {
    capture_native_error("Tray setup failed during startup", tray_set_up.error());
    log->warn("[TRAY] Continuing startup without a tray icon");
  } else {
    log->info("[STARTUP] Desktop tray setup completed; waiting for renderer before shortcuts and clipboard polling");
  }
}

// Links from the command line are handled once, here; the listener registered at the end takes
// those that arrive later. A start without links leaves the window as the previous step left it.
void hand_over_startup_deep_links(fw::App& app) {
  auto log = host_log();
  std::vector<std::string> links = startup_deep_links(app);
  if (!links.empty()) {
    log->info("[DEEP_LINK] App started via deep link: {}", format_deep_links_for_log(links));
    show_window_for_deep_link(app);
    for (const auto& link : links) {
      // False means the link now waits in the pending queue until the page calls
      // take_pending_deep_links. Emitting it as well would hand the same link over twice.
      if (!queue_deep_link(link)) continue;
      if (auto sent = app.emit(kDeepLinkEvent, link); !sent) {
        log->error("[DEEP_LINK] Failed to emit startup deep link: {}", sent.error());
      }
    }
  }
  // The listener runs long after this function has returned, so it holds the application's address
  // and no local; the application must outlive it.
  fw::App* app_ptr = &app;
  app.listen(kDeepLinkComponentEvent, [app_ptr](const fw::Json& payload) { handle_open_url(*app_ptr, payload); });
  log->info("[DEEP_LINK] Deep link handler initialized");
}

}  // namespace

// The whole argument has to match: "--hidden=1" or "--Hidden" starts with the window shown.
bool is_hidden_start(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--hidden") return true;
  }
  return false;
}

// The page's state is JSON text inside a JSON string, so it is decoded twice: {"settings-store":
// "{\"state\":{\"language\":\"es\"}}"} first gives the inner text, then the state object with
// language "es". Each setting is type-checked by itself, so a stayOnTop that is not a boolean is
// skipped and the language is still restored.
void load_settings_at_startup(fw::App& app) {
  auto log = host_log();
  log->info("[STARTUP] Loading settings from store file...");
  const std::filesystem::path dir = app.data_dir();
  // With an empty folder the path below would be just the file name, and the read would go to the
  // current working directory.
  if (dir.empty()) return;
  // Read on the main thread before the loop runs: only the two members are
  // decoded, however large the Notes beside them have grown.
  auto read =
      fw::read_top_level_strings(dir / kStoreFileName, {"settings-store", "dev-settings-store"}, fw::kMaxStoreBytes);
  if (!read) {
    host_log()->warn("[STARTUP] Settings not restored at start: {}", fw::log::escape_for_log(read.error()));
    return;
  }
  // A read can succeed and still yield nothing; that keeps the defaults without the warning a
  // failed read gets.
  if (!read.value()) return;
  const auto& members = *read.value();
  auto entry = members.find("settings-store");
  // The development entry counts only when "settings-store" is absent. If that one is present but
  // does not parse, the function gives up below and does not try the other.
  if (entry == members.end()) entry = members.find("dev-settings-store");
  if (entry == members.end()) return;

  auto parsed_envelope = fw::parse_json(entry->second);
  if (!parsed_envelope || !parsed_envelope.value().is_object()) return;
  const fw::Json& envelope = parsed_envelope.value();
  auto state = envelope.find("state");
  if (state == envelope.end() || !state->is_object()) return;

  if (auto it = state->find("stayOnTop"); it != state->end() && it->is_boolean()) {
    set_stay_on_top_preference(it->get<bool>());
    log->info("[STARTUP] Restored stayOnTop={}", flag(it->get<bool>()));
  }
  if (auto it = state->find("language"); it != state->end() && it->is_string()) {
    const auto& code = it->get_ref<const std::string&>();
    set_current_language(AppLanguage::from_str(code));
    // The code was read from a file, so it is escaped before it reaches the log.
    log->info("[STARTUP] Restored language={}", fw::log::escape_for_log(code, 64));
  }
}

// Each kept path starts a new line after the colon: copies /a and /b give "\n/a\n/b". The switch
// has no default, so the compiler can warn when a language is added without a text here.
std::pair<std::string, std::string> unsaved_changes_message(AppLanguage language,
                                                            const std::vector<std::filesystem::path>& kept,
                                                            const std::filesystem::path& store) {
  std::string files;
  for (const auto& path : kept) files += "\n" + path.string();
  switch (language) {
    case AppLanguage::Es:
      return {"Quillory no pudo guardar tus últimos cambios",
              "Cuando Quillory se cerró por última vez no pudo guardar tus últimos cambios. Se conservan en:" + files +
                  "\n\nPara recuperarlos, cierra Quillory y pon ese archivo en lugar de " + store.string() +
                  ". Borra el archivo para no ver más este aviso."};
    case AppLanguage::Pt:
      return {"O Quillory não conseguiu salvar suas últimas alterações",
              "Quando o Quillory foi fechado pela última vez, não conseguiu salvar suas últimas alterações. Elas "
              "estão guardadas em:" +
                  files + "\n\nPara recuperá-las, feche o Quillory e coloque esse arquivo no lugar de " +
                  store.string() + ". Apague o arquivo para não ver mais este aviso."};
    // English leaves the switch for the return at the end, which also gives every path through the
    // function a result.
    case AppLanguage::En:
      break;
  }
  return {"Quillory could not save your last changes",
          "When Quillory last ended, it could not save your latest changes. They are kept in:" + files +
              "\n\nTo get them back, quit Quillory and put that file in place of " + store.string() +
              ". Delete the file to stop this message."};
}

// The paths go to the log before the dialog backend is looked up, so they are recorded even where
// no message can be shown.
void tell_of_unsaved_changes(fw::App& app) {
  const auto store = app.data_dir() / kStoreFileName;
  const auto kept = fw::kept_aside_copies(app, store);
  if (kept.empty()) return;
  for (const auto& path : kept)
    host_log()->warn("[STARTUP] Changes the last end could not save are kept in {}", path.string());
  auto backend = app.try_state<fw::DialogBackend>();
  if (!backend) return;
  auto [title, text] = unsaved_changes_message(get_current_language(), kept, store);
  // From a task, so the dialog opens on the running loop, not inside the start-up.
  app.spawn_task([&app, backend, title = std::move(title), text = std::move(text)] {
    // GTK windows may be touched only on the main thread, so the task just passes the work back
    // there. The main window is looked up at that moment and not captured, since it may have
    // changed or gone since start-up; without one the request keeps its default parent.
    app.run_on_main([&app, backend, title, text] {
      fw::MessageDialogRequest request;
      if (fw::Window* main = app.window(kMainWindowLabel)) request.parent = main->gtk_window();
      request.title = title;
      request.message = text;
      request.kind = fw::MessageKind::Warning;
      (void)backend->message(request);
    });
  });
}

fw::Status app_setup(fw::App& app) {
  auto log = host_log();
  log->info("[STARTUP] === APP SETUP STARTED ===");
  app.manage(std::make_shared<TrayMenuState>());
  load_settings_at_startup(app);

  // The start-at-login entry passes "--hidden" (kAutostartLaunchArg in the component registry), so
  // one flag answers both questions in the log line.
  const bool hidden = is_hidden_start(app.args());
  log->info("[STARTUP] Launch args autostart={}, keepWindowHidden={}", flag(hidden), flag(hidden));
  show_or_keep_hidden(app, hidden);

  set_up_tray(app);

  log->info("[STARTUP] === APP SETUP COMPLETED SUCCESSFULLY ===");
  log->info("[STARTUP] Native shell is ready; renderer will start shortcuts and clipboard polling");

  // A state registered earlier (by the poller itself) stays in place.
  app.manage(std::make_shared<PollingState>(kDefaultPollingIntervalMs));
  // This must follow show_or_keep_hidden: a "--hidden" start that carries a link hides the window
  // first and then shows it for the link. In the other order the window would end up hidden.
  hand_over_startup_deep_links(app);
  tell_of_unsaved_changes(app);
  return fw::ok_status();
}

}  // namespace quillory
