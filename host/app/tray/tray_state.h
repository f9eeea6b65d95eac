#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace quillory {

// The tray's language: the interface language the page last reported.
class AppLanguage {
 public:
  enum Value : std::uint8_t { En = 0, Es = 1, Pt = 2 };

  constexpr AppLanguage(Value v = En) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // Exactly "es" or "pt"; everything else (upper case, regions, empty) is English.
  static AppLanguage from_str(std::string_view code);
  // "En", "Es", "Pt" for log lines.
  const char* to_string() const;

 private:
  Value value_;
};

AppLanguage get_current_language();
void set_current_language(AppLanguage language);

// One entry of the tray menu.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual fw::Status set_text(const std::string& text) = 0;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
};

// What the status-area icon shows: the picture, or it with a check mark.
enum class TrayPicture { Normal, Tick };

// The icon in the status area.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Callable from any thread.
  virtual fw::Status set_picture(TrayPicture picture) = 0;
};

struct TrayFeedbackState {
  std::uint64_t generation = 0;
};

// Shared tray state, registered empty at start-up before the tray exists;
// each slot has its own mutex, held only while that slot is read or changed.
struct TrayMenuState {
  std::mutex icon_mutex;
  std::shared_ptr<TrayIcon> icon;
  std::mutex show_hide_mutex;
  std::shared_ptr<TrayMenuItem> show_hide;
  std::mutex quit_mutex;
  std::shared_ptr<TrayMenuItem> quit;
  std::mutex feedback_mutex;
  TrayFeedbackState feedback;
};

}  // namespace quillory
