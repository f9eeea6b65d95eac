#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/tray/tray_state.h"
#include "common/thread_starter.h"
#include "framework/app.h"

namespace quillory {

inline constexpr const char* kTrayShowHideId = "show_hide";
inline constexpr const char* kTrayQuitId = "quit";
inline constexpr const char* kTrayTooltip = "Quillory";
inline constexpr std::chrono::milliseconds kSelectionFeedbackDuration{1500};

// The decoded tray picture.
struct TrayIconImage {
  int width = 0;
  int height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> png;       // the encoded file, as built in
  std::vector<std::uint8_t> tick_png;  // the same with a check mark, for a stored selection
};

// The status-area facility; the real one is AppIndicator, loaded at run time.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual fw::Result<std::shared_ptr<TrayMenuItem>> create_item(const std::string& id, const std::string& label) = 0;
  virtual fw::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<std::shared_ptr<TrayMenuItem>>& items) = 0;
  // `on_menu_event` receives the id of the activated item, on the main thread.
  virtual fw::Result<std::shared_ptr<TrayIcon>> create_icon(
      const TrayIconImage& image, const std::string& tooltip, std::shared_ptr<TrayMenu> menu,
      std::function<void(const std::string& id)> on_menu_event) = 0;
};

std::shared_ptr<TrayBackend> make_indicator_tray_backend(fw::App& app);
// Null restores the AppIndicator backend.
void set_tray_backend(std::shared_ptr<TrayBackend> backend);
// Starts the feedback-clearing thread; an empty function restores the default.
void set_tray_thread_starter(ThreadStarter starter);

// The labels of one language, in menu order.
struct TrayLabels {
  const char* show_hide;
  const char* quit;
};
TrayLabels tray_labels(AppLanguage language);

fw::Result<TrayIconImage> decode_tray_icon();
// `png` with a check mark badge in its lower right corner, as a PNG of the same size.
fw::Result<std::vector<std::uint8_t>> tray_icon_with_tick(const std::vector<std::uint8_t>& png);

fw::Status setup_tray_icon(fw::App& app);
fw::Status update_tray_language(fw::App& app, const std::string& language);
fw::Status apply_tray_translations(std::mutex& slot_mutex, const std::shared_ptr<TrayMenuItem>& slot,
                                   const std::string& label, const std::string& item_name);
void handle_tray_menu_event(fw::App& app, const std::string& id);

// A check mark in the tray icon for a stored selection (every status area
// shows the icon; not all show a label), back to the plain icon 1.5 s after
// the latest one.
fw::Status show_selection_capture_feedback(fw::App& app);

}  // namespace quillory
