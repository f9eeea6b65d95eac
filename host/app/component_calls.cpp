/*
 * Stands between the host and components that may be absent. Window state and deep links are
 * reached through the registered pointers, autostart and dialogs through state the application
 * holds. When one is missing, the window-state calls succeed without doing anything and the
 * start-up links come back empty, while autostart and the save dialog fail with a text. The rest
 * works out dialog button labels, moving a mnemonic away from any key that a global Alt shortcut
 * takes.
 */
#include "app/component_calls.h"

#include "app/component_registry.h"
#include "app/shortcuts.h"
#include "common/host_log.h"
#include "framework/components/autostart.h"
#include "framework/components/deep_link.h"
#include "framework/components/dialog.h"
#include "framework/components/window_state.h"

namespace quillory {

std::shared_ptr<void> start_crash_reporting() {
  auto guard = init_sentry_guard();
  if (!guard) return nullptr;
  // Callers see only void, yet dropping the last reference still runs SentryGuard's destructor,
  // because shared_ptr remembers the type it was made with.
  return std::make_shared<SentryGuard>(std::move(*guard));
}

fw::Status restore_main_window_state(fw::App&, fw::Window& window) {
  auto* component = registered_components().window_state;
  if (!component) return fw::ok_status();
  return component->restore_state(window, fw::kStateAll);
}

fw::Status save_main_window_state(fw::App&, fw::Window&) {
  auto* component = registered_components().window_state;
  if (!component) return fw::ok_status();
  return component->save_window_state(fw::kStateAll);
}

namespace {
constexpr const char* kAutostartUnavailable = "Start at login is not available";
constexpr const char* kSaveDialogUnavailable = "Save dialog is not available";
}  // namespace

fw::Status set_autostart_enabled(fw::App& app, bool enabled) {
  auto autostart = app.try_state<fw::Autostart>();
  if (!autostart) return kAutostartUnavailable;
  return enabled ? autostart->enable() : autostart->disable();
}

fw::Result<bool> autostart_enabled(fw::App& app) {
  auto autostart = app.try_state<fw::Autostart>();
  // Spelled with fail() because a const char* also converts to bool, and the error text could
  // otherwise pass for the answer true.
  if (!autostart) return fw::Result<bool>::fail(kAutostartUnavailable);
  return autostart->is_enabled();
}

fw::Result<std::optional<std::string>> show_save_dialog(fw::App& app, const SaveDialogRequest& request) {
  auto backend = app.try_state<fw::DialogBackend>();
  if (!backend) {
    host_log()->error("[DIALOG] No dialog backend; the save dialog cannot open");
    return fw::Result<std::optional<std::string>>::fail(kSaveDialogUnavailable);
  }
  fw::SaveDialogRequest dialog;
  if (fw::Window* main = app.window("main")) dialog.parent = main->gtk_window();
  // The language is read at each call, so a change shows in the next dialog.
  dialog.title = save_image_dialog_title(get_current_language());
  dialog.suggested_name = request.default_filename;
  dialog.filters.push_back(fw::FileFilter{request.filter_name, request.extensions});
  return backend->save_file(dialog);
}

namespace {

// Compared by hand and not with isalnum: a byte of a UTF-8 letter such as "í" can be a negative
// char, which is undefined input there and simply falls outside these ranges.
bool is_key_character(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The label's text with GTK's "__" unescaped, and where its mnemonic was.
struct MnemonicLabel {
  std::string text;
  std::optional<std::size_t> mnemonic;
};

// "_Save" gives the text "Save" with its mnemonic at 0; "a__b_c" gives "a_bc" with it at 3. Only
// the first mark counts, though later ones are removed from the text as well. An underscore at the
// very end marks nothing and stays in the text.
MnemonicLabel parse_mnemonic_label(std::string_view label) {
  MnemonicLabel parsed;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size()) {
      ++i;
      if (label[i] != '_' && !parsed.mnemonic) parsed.mnemonic = parsed.text.size();
    }
    parsed.text += label[i];
  }
  return parsed;
}

// Undoes the parser's unescaping: a plain underscore must be doubled again, or GTK would read it
// as a mnemonic mark.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

fw::DialogButtonLabels written_labels(AppLanguage language) {
  switch (language) {
    case AppLanguage::Es:
      return {"_Aceptar", "_Cancelar", "_Sí", "_No", "_Guardar"};
    case AppLanguage::Pt:
      return {"_OK", "_Cancelar", "_Sim", "_Não", "_Salvar"};
    case AppLanguage::En:
      break;
  }
  return {"_OK", "_Cancel", "_Yes", "_No", "_Save"};
}

}  // namespace

std::string keys_taken_by_global_shortcuts() {
  std::string taken;
  for (const char* accelerator : kGlobalShortcuts) {
    auto shortcut = fw::parse_shortcut(accelerator);
    // Modifiers are compared as a whole: a shortcut on Alt+Shift+S does not take the Alt+S press,
    // so it leaves "s" free. An accelerator that does not parse is passed over.
    if (!shortcut || shortcut.value().modifiers != fw::kShortcutAlt) continue;
    const auto keysym = shortcut.value().keysym;
    // The range test has to come before the cast: keysym 0x153 cut to one byte would be 0x53 and
    // pass for "S".
    if (keysym < 0x80 && is_key_character(static_cast<char>(keysym))) taken += lower_ascii(static_cast<char>(keysym));
  }
  return taken;
}

std::optional<char> mnemonic_key(std::string_view label) {
  const auto parsed = parse_mnemonic_label(label);
  if (!parsed.mnemonic) return std::nullopt;
  // The index is in range because the parser records it just before it appends the marked
  // character.
  const char c = parsed.text[*parsed.mnemonic];
  return is_key_character(c) ? lower_ascii(c) : '\0';
}

// The search starts at the marked letter, runs to the end and then tries the letters before it, so
// a mnemonic that is free stays put. With "s" taken, "_Save" becomes "S_ave", while "_Sí" becomes
// "Sí": the bytes of "í" are no key character, so nothing is left to mark.
std::string mnemonic_clear_of(std::string_view label, std::string_view taken) {
  const auto parsed = parse_mnemonic_label(label);
  if (!parsed.mnemonic) return std::string(label);
  auto usable = [&](std::size_t i) {
    const char c = parsed.text[i];
    return is_key_character(c) && taken.find(lower_ascii(c)) == std::string_view::npos;
  };
  std::optional<std::size_t> chosen;
  for (std::size_t i = *parsed.mnemonic; i < parsed.text.size() && !chosen; ++i)
    if (usable(i)) chosen = i;
  for (std::size_t i = 0; i < *parsed.mnemonic && !chosen; ++i)
    if (usable(i)) chosen = i;
  if (!chosen) return escaped(parsed.text);
  // Each half is escaped separately and the mark is put between them afterwards; escaping the
  // joined label would double the mark too.
  return escaped(std::string_view(parsed.text).substr(0, *chosen)) + "_" +
         escaped(std::string_view(parsed.text).substr(*chosen));
}

fw::DialogButtonLabels dialog_button_labels(AppLanguage language) {
  // Worked out once, on the first call; the labels are rebuilt at each call because the language
  // can change.
  static const std::string taken = keys_taken_by_global_shortcuts();
  auto labels = written_labels(language);
  for (auto* label : {&labels.ok, &labels.cancel, &labels.yes, &labels.no, &labels.save})
    *label = mnemonic_clear_of(*label, taken);
  return labels;
}

const char* save_image_dialog_title(AppLanguage language) {
  switch (language) {
    case AppLanguage::Es:
      return "Guardar imagen";
    case AppLanguage::Pt:
      return "Salvar imagem";
    case AppLanguage::En:
      break;
  }
  return "Save Image";
}

std::vector<std::string> startup_deep_links(fw::App&) {
  auto* component = registered_components().deep_link;
  if (!component) return {};
  return component->get_current();
}

}  // namespace quillory
