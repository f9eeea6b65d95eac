// The real window operations: the window-state component for geometry, the
// toolkit for our own dialogs, and a mirror of the main window for threads
// that must not touch the toolkit.
#include <gtk/gtk.h>

#include <mutex>

#include "app/component_calls.h"
#include "app/window_controller.h"
#include "common/app_threads.h"

namespace quillory {
namespace {

std::mutex g_main_mirror_mutex;
fw::Window* g_main_mirror = nullptr;  // the framework keeps the object until the app ends

bool transient_for(GtkWindow* window, GtkWindow* main) {
  for (GtkWindow* parent = gtk_window_get_transient_for(window); parent;
       parent = gtk_window_get_transient_for(parent)) {
    if (parent == main) return true;
  }
  return false;
}

class RealWindowOps final : public WindowOps {
 public:
  fw::Status restore_state(fw::App& app, fw::Window& window) override { return restore_main_window_state(app, window); }
  fw::Status save_state(fw::App& app, fw::Window& window) override { return save_main_window_state(app, window); }

  bool focus_moved_to_own_window(fw::Window& main) override {
    GtkWindow* main_gtk = main.gtk_window();
    if (!main_gtk) return false;
    GList* toplevels = gtk_window_list_toplevels();
    bool found = false;
    for (GList* it = toplevels; it && !found; it = it->next) {
      auto* window = GTK_WINDOW(it->data);
      if (window == main_gtk || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
      found = transient_for(window, main_gtk);
    }
    g_list_free(toplevels);
    return found;
  }

  HiddenProbe probe_main_window(fw::App& app) override {
    fw::Window* window = nullptr;
    std::lock_guard lock(g_main_mirror_mutex);
    if (app.on_main_thread()) {
      window = app.window(kMainWindowLabel);
    } else {
      window = g_main_mirror;
    }
    if (!window) return {HiddenProbe::Kind::Gone, {}};
    // The mapped state follows the X server's map and unmap notifications.
    return {window->is_mapped() ? HiddenProbe::Kind::Visible : HiddenProbe::Kind::Hidden, {}};
  }

  fw::Status start_thread(const std::string& name, std::function<void()> body) override {
    return app_threads().start(name, std::move(body));
  }
};

}  // namespace

std::shared_ptr<WindowOps> real_window_ops() {
  static const std::shared_ptr<WindowOps> ops = std::make_shared<RealWindowOps>();
  return ops;
}

void remember_main_window(fw::Window* window) {
  std::lock_guard lock(g_main_mirror_mutex);
  g_main_mirror = window;
}

}  // namespace quillory
