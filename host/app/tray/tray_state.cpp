/*
 * Maps language codes to AppLanguage and keeps the process-wide current language, English until
 * set, behind a mutex so that threads can read and replace it.
 */
#include "app/tray/tray_state.h"

namespace quillory {
namespace {

std::mutex g_language_mutex;
AppLanguage g_current_language = AppLanguage::En;  // CURRENT_LANGUAGE

}  // namespace

AppLanguage AppLanguage::from_str(std::string_view code) {
  if (code == "es") return Es;
  if (code == "pt") return Pt;
  return En;
}

const char* AppLanguage::to_string() const {
  switch (value_) {
    case Es:
      return "Es";
    case Pt:
      return "Pt";
    case En:
      break;
  }
  // Outside the switch, so that a value beyond the enumerators also gets a name.
  return "En";
}

AppLanguage get_current_language() {
  std::lock_guard lock(g_language_mutex);
  return g_current_language;
}

void set_current_language(AppLanguage language) {
  std::lock_guard lock(g_language_mutex);
  g_current_language = language;
}

}  // namespace quillory
