/*
 * Puts the host's icon and two-entry menu in the system tray and keeps them up to date. Setup
 * builds the items, menu and icon through a backend and stores the items and icon in a state
 * object managed by the app, where the language update and the selection feedback find them later.
 * Each stored slot has its own mutex. Feedback swaps the icon for one with a check mark, and a
 * worker thread waits and then asks the main thread to swap it back; a generation counter lets a
 * newer check mark outlive an older worker.
 */
#include "app/tray/tray.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "app/host_clock.h"
#include "app/run.h"
#include "app/tray/tray_icon_png.h"
#include "app/window_controller.h"
#include "common/app_threads.h"
#include "common/host_log.h"

namespace quillory {
namespace {

// The check mark's disc, as a share of the picture's side.
constexpr double kTickBadgeFraction = 0.68;

// Guards both overrides below.
std::mutex g_backend_mutex;
std::shared_ptr<TrayBackend> g_backend;
ThreadStarter g_thread_starter;

// Without an installed backend each call makes a new one and does not keep it here.
std::shared_ptr<TrayBackend> backend_for(fw::App& app) {
  std::lock_guard lock(g_backend_mutex);
  if (g_backend) return g_backend;
  return make_indicator_tray_backend(app);
}

// Returns a copy, so the starter is called after the lock is released.
ThreadStarter thread_starter() {
  std::lock_guard lock(g_backend_mutex);
  return g_thread_starter ? g_thread_starter : app_threads().starter();
}

// The state is read back after it is handed to the app, so callers work on the object the app
// holds.
std::shared_ptr<TrayMenuState> tray_state(fw::App& app) {
  auto state = app.try_state<TrayMenuState>();
  if (!state) {
    app.manage(std::make_shared<TrayMenuState>());
    state = app.try_state<TrayMenuState>();
  }
  return state;
}

// The copied pointer keeps the icon alive after the lock is released, so drawing does not hold the
// icon mutex.
std::shared_ptr<TrayIcon> current_icon(TrayMenuState& state) {
  std::lock_guard lock(state.icon_mutex);
  return state.icon;
}

// Runs on the worker thread. If a second check mark appears while worker 1 sleeps, the counter is
// 2 when worker 1 wakes, so it leaves the picture alone and worker 2 clears it.
void clear_tray_feedback_after_delay(fw::App& app, std::uint64_t generation) {
  // A stop means the App is about to go: leave the icon to the exit.
  if (!app_threads().sleep_for(host_clock(), kSelectionFeedbackDuration)) return;
  auto state = app.try_state<TrayMenuState>();
  if (!state) return;
  // The icon changes its picture on the main thread: the test of the generation
  // runs there too, so a newer check mark shown meanwhile is never wiped.
  app.run_on_main([state, generation] {
    auto icon = current_icon(*state);
    if (!icon) return;
    // Held across both the test and the drawing, so a new check mark cannot slip in between them.
    std::lock_guard lock(state->feedback_mutex);
    // A newer check mark keeps its own full time.
    if (state->feedback.generation != generation) return;
    if (auto drawn = icon->set_picture(TrayPicture::Normal); !drawn)
      host_log()->warn("[TRAY] Failed to clear selection feedback title: {}", drawn.error());
  });
}

}  // namespace

// A null pointer brings back the indicator backend.
void set_tray_backend(std::shared_ptr<TrayBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

// An empty starter brings back the app's own threads.
void set_tray_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(g_backend_mutex);
  g_thread_starter = std::move(starter);
}

TrayLabels tray_labels(AppLanguage language) {
  switch (language) {
    case AppLanguage::Es:
      return {"Mostrar/Ocultar", "Salir"};
    case AppLanguage::Pt:
      return {"Mostrar/Ocultar", "Sair"};
    case AppLanguage::En:
      break;
  }
  return {"Show/Hide", "Quit"};
}

// Decoding proves that the built-in picture is usable and yields its size and alpha. The PNG bytes
// themselves are passed on unchanged, together with a second PNG that carries the check mark.
fw::Result<TrayIconImage> decode_tray_icon() {
  using R = fw::Result<TrayIconImage>;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string text = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return R::fail(text);
  }
  // The close runs only after a successful write, so the shared error pointer is set at most once.
  // Closing matters because a truncated image may be reported only there.
  const bool written = gdk_pixbuf_loader_write(loader, kTrayIconPng.data(), kTrayIconPng.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string text = error ? error->message : "the built-in image does not decode";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return R::fail(text);
  }
  // The loader owns the pixbuf, so its size and alpha must be read before the loader is released.
  // After that the pointer is only compared with null.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  TrayIconImage image;
  image.width = pixbuf ? gdk_pixbuf_get_width(pixbuf) : 0;
  image.height = pixbuf ? gdk_pixbuf_get_height(pixbuf) : 0;
  image.has_alpha = pixbuf && gdk_pixbuf_get_has_alpha(pixbuf);
  image.png.assign(kTrayIconPng.begin(), kTrayIconPng.end());
  g_object_unref(loader);
  if (!pixbuf) return R::fail("the built-in image does not decode");
  auto tick = tray_icon_with_tick(image.png);
  if (!tick) return R::fail(tick.error());
  image.tick_png = std::move(tick.value());
  return image;
}

// Decodes the PNG from memory, paints the badge over it and encodes the result, without touching
// the input or any file.
fw::Result<std::vector<std::uint8_t>> tray_icon_with_tick(const std::vector<std::uint8_t>& png) {
  using R = fw::Result<std::vector<std::uint8_t>>;
  struct Reader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t at = 0;
  } reader{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // The read position never passes the end, so the subtraction cannot wrap, and a request
        // for more than is left fails instead of reading beyond the buffer.
        if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->bytes.begin() + static_cast<std::ptrdiff_t>(r->at), length, data);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  // Cairo reports failure through an error surface rather than a null pointer, and that surface
  // may be destroyed like any other.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return R::fail("the tray picture does not decode");
  }
  const double w = cairo_image_surface_get_width(surface);
  const double h = cairo_image_surface_get_height(surface);
  // A green disc with a white check over the lower right corner, large enough
  // to read at 16-24 px.
  const double r = std::min(w, h) * kTickBadgeFraction / 2;
  // The disc touches the right and bottom edges without being cut off. For a 24 by 24 picture the
  // radius is 24 * 0.68 / 2 = 8.16 and the centre lies at 15.84 on both axes.
  const double cx = w - r;
  const double cy = h - r;
  cairo_t* cr = cairo_create(surface);
  cairo_arc(cr, cx, cy, r, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 0.16, 0.62, 0.30);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // The stroke scales with the disc, about 2.3 px at a radius of 8.16, and the floor of 1.5 px
  // takes over below a radius of 5.25.
  cairo_set_line_width(cr, std::max(1.5, r / 3.5));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The points are shares of the radius, so the mark stays inside the disc at any size. Cairo's y
  // axis points down, which makes the middle point the lowest.
  cairo_move_to(cr, cx - r * 0.5, cy + r * 0.02);
  cairo_line_to(cr, cx - r * 0.12, cy + r * 0.42);
  cairo_line_to(cr, cx + r * 0.52, cy - r * 0.38);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::vector<std::uint8_t> out;
  const cairo_status_t written = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
        bytes->insert(bytes->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  // Released before the status is tested, so the failure path does not leak it.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return R::fail("the tray picture with its check mark does not encode");
  return out;
}

// The items are stored before the menu and icon exist. If a later step fails, the error is
// returned and the icon slot is left as it was.
fw::Status setup_tray_icon(fw::App& app) {
  auto state = tray_state(app);
  auto backend = backend_for(app);
  const TrayLabels labels = tray_labels(get_current_language());

  auto show_hide = backend->create_item(kTrayShowHideId, labels.show_hide);
  if (!show_hide) return "Failed to create show/hide tray menu item: " + show_hide.error();
  auto quit = backend->create_item(kTrayQuitId, labels.quit);
  if (!quit) return "Failed to create quit tray menu item: " + quit.error();
  {
    std::lock_guard lock(state->show_hide_mutex);
    state->show_hide = show_hide.value();
  }
  {
    std::lock_guard lock(state->quit_mutex);
    state->quit = quit.value();
  }

  auto menu = backend->build_menu({show_hide.value(), quit.value()});
  if (!menu) return "Failed to build tray menu: " + menu.error();
  auto image = decode_tray_icon();
  if (!image) return "Failed to load tray icon: " + image.error();

  // The menu callback keeps this plain pointer, so the app must outlive the icon.
  fw::App* app_ptr = &app;
  auto icon = backend->create_icon(image.value(), kTrayTooltip, menu.value(),
                                   [app_ptr](const std::string& id) { handle_tray_menu_event(*app_ptr, id); });
  if (!icon) return "Failed to create tray icon: " + icon.error();
  {
    std::lock_guard lock(state->icon_mutex);
    state->icon = icon.value();
  }
  host_log()->info("[TRAY] Tray icon created");
  return fw::ok_status();
}

// The slot comes by reference and is read only under the lock, so the mutex passed must be the one
// that guards that slot. An empty slot counts as success, since there is no label to change.
fw::Status apply_tray_translations(std::mutex& slot_mutex, const std::shared_ptr<TrayMenuItem>& slot,
                                   const std::string& label, const std::string& item_name) {
  std::lock_guard lock(slot_mutex);
  if (!slot) return fw::ok_status();
  if (auto labelled = slot->set_text(label); !labelled)
    return "Failed to update " + item_name + " tray label: " + labelled.error();
  return fw::ok_status();
}

fw::Status update_tray_language(fw::App& app, const std::string& code) {
  const AppLanguage language = AppLanguage::from_str(code);
  if (language == get_current_language()) return fw::ok_status();
  const TrayLabels labels = tray_labels(language);
  if (auto state = app.try_state<TrayMenuState>()) {
    if (auto translated =
            apply_tray_translations(state->show_hide_mutex, state->show_hide, labels.show_hide, "show/hide");
        !translated) {
      return translated;
    }
    if (auto translated = apply_tray_translations(state->quit_mutex, state->quit, labels.quit, "quit"); !translated)
      return translated;
  }
  host_log()->info("[TRAY] Updated tray language to {}", language.to_string());
  // Stored last: if a label fails, the old language stays current, and a repeated call tries again
  // instead of returning early at the top.
  set_current_language(language);
  return fw::ok_status();
}

// An id that matches neither entry is ignored.
void handle_tray_menu_event(fw::App& app, const std::string& id) {
  if (id == kTrayShowHideId) {
    fw::Window* window = app.window(kMainWindowLabel);
    if (!window) {
      host_log()->error("[TRAY] Failed to get main window for show_hide");
      return;
    }
    handle_window_visibility_if_native_open(app, *window);
  } else if (id == kTrayQuitId) {
    if (auto quitting = tray_quit_app(app); !quitting)
      host_log()->error("[TRAY] Failed to quit app: {}", quitting.error());
  }
}

// Feedback is a courtesy: each failure is logged and the caller still gets success.
fw::Status show_selection_capture_feedback(fw::App& app) {
  auto log = host_log();
  auto state = app.try_state<TrayMenuState>();
  if (!state) {
    log->warn("[TRAY] Cannot show selection feedback because tray state is unavailable");
    return fw::ok_status();
  }
  auto icon = current_icon(*state);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->feedback_mutex);
    // Counted up even without an icon, and before drawing, so from here on an older worker no
    // longer clears the picture.
    generation = ++state->feedback.generation;
    if (!icon) {
      log->warn("[TRAY] Selection captured but tray icon is unavailable");
      return fw::ok_status();
    }
    if (auto drawn = icon->set_picture(TrayPicture::Tick); !drawn) {
      log->warn("[TRAY] Failed to show selection feedback title: {}", drawn.error());
    }
  }
  fw::App* app_ptr = &app;
  // The worker gets the generation by value, which ties it to this one check mark.
  if (auto started = thread_starter()("quillory-tray-selection-feedback",
                                      [app_ptr, generation] { clear_tray_feedback_after_delay(*app_ptr, generation); });
      !started) {
    log->warn("[TRAY] Failed to start selection feedback cleanup worker: {}", started.error());
  }
  return fw::ok_status();
}

}  // namespace quillory
