#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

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

struct TrayFeedbackState {
  std::uint64_t generation = 0;
};

// Shared tray state, registered empty at start-up before the tray exists.
struct TrayMenuState {
  std::mutex feedback_mutex;
  TrayFeedbackState feedback;
};

}  // namespace quillory
