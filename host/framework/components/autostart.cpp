/*
 * Turns start at login on and off by writing or removing one desktop entry in the user's autostart
 * directory; no copy of the setting is kept in memory. enable() settles the executable, builds the
 * text through entry_contents() and exec_value(), and then replaces the file. is_enabled() parses
 * the file on every call, so a change made by the desktop's own settings is seen. The component
 * forwards its commands to the shared Autostart and replies through answer().
 */
#include "framework/components/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/app.h"
#include "framework/invocation.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

fs::path user_config_dir() {
  // Read the environment on every call: g_get_user_config_dir() caches it.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over, so the entry's place never depends on the working
  // directory through this variable.
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".config";
}

bool needs_quoting(const std::string& arg) {
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) return true;
  }
  return false;
}

// Escapes one argument for Exec. For example, a b$1 becomes "a b\$1", while 50% needs no quotes
// and becomes 50%%.
std::string quote_argument(const std::string& arg) {
  const bool quoted = needs_quoting(arg);
  std::string out;
  if (quoted) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a literal percent, not a field code
      continue;
    }
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

std::string key_file_escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Autostart::Autostart(std::string app_name, std::vector<std::string> launch_args, fs::path executable)
    : app_name_(std::move(app_name)), launch_args_(std::move(launch_args)), executable_(std::move(executable)) {}

fs::path Autostart::entry_path() const { return user_config_dir() / "autostart" / (app_name_ + ".desktop"); }

std::string Autostart::exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  // The second escaping layer must come after the quoting, because a reader undoes the key-file
  // layer first. An argument a\b is quoted as "a\\b" and stored with four backslashes.
  return key_file_escape(line);
}

std::string Autostart::entry_contents(const std::string& executable) const {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), launch_args_.begin(), launch_args_.end());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         key_file_escape(app_name_) +
         "\n"
         "Exec=" +
         exec_value(argv) +
         "\n"
         "TryExec=" +
         key_file_escape(executable) +
         "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status Autostart::enable() const {
  // The name becomes a file name, and a slash in it would point the entry at some other directory.
  if (app_name_.empty() || app_name_.find('/') != std::string::npos) return "Invalid autostart name: " + app_name_;
  auto exe = executable_.empty() ? current_executable() : Result<std::string>(executable_.string());
  if (!exe) return "Failed to enable autostart: " + exe.error();
  const fs::path file = entry_path();
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0) {
    return "Failed to enable autostart: cannot create " + file.parent_path().string() + ": " + std::strerror(errno);
  }
  std::string contents = entry_contents(exe.value());
  GError* err = nullptr;
  // The consistent mode replaces the file as a whole, so a session reading it meets the old entry
  // or the new one, not half of one.
  if (!g_file_set_contents_full(file.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return "Failed to enable autostart: " + msg;
  }
  return ok_status();
}

Status Autostart::disable() const {
  const fs::path file = entry_path();
  // An entry that is already gone counts as success, so disabling twice is fine.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return "Failed to disable autostart: cannot remove " + file.string() + ": " + std::strerror(errno);
  }
  return ok_status();
}

Result<bool> Autostart::is_enabled() const {
  const fs::path file = entry_path();
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  bool loaded = g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &err);
  if (!loaded) {
    // A missing file just means autostart is off; other load errors are reported as failures. Both
    // the code and the message are taken before g_clear_error frees them.
    bool missing = err && err->domain == G_FILE_ERROR && err->code == G_FILE_ERROR_NOENT;
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    g_key_file_unref(kf);
    if (missing) return false;
    return Result<bool>::fail("Failed to read autostart entry: " + msg);
  }
  // The session honours entries switched off in place as well as removed ones.
  auto flag = [&](const char* key, bool fallback) {
    // A missing key and a value that is not a boolean both set the error and yield the fallback.
    // An entry with neither key therefore counts as enabled: Hidden falls back to false, the GNOME
    // flag to true.
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(kf, G_KEY_FILE_DESKTOP_GROUP, key, &e);
    bool result = e ? fallback : v;
    g_clear_error(&e);
    return result;
  };
  bool enabled = !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
  g_key_file_unref(kf);
  return enabled;
}

// ---- component ------------------------------------------------------------

AutostartComponent::AutostartComponent(std::shared_ptr<Autostart> autostart) : autostart_(std::move(autostart)) {
  // The handlers do their file work on the main thread and answer before they return.
  set_commands({
      {"enable", RunsOn::Main, [this](App&, const InvocationPtr& call) { answer(call, autostart_->enable()); }},
      {"disable", RunsOn::Main, [this](App&, const InvocationPtr& call) { answer(call, autostart_->disable()); }},
      {"is_enabled", RunsOn::Main, [this](App&, const InvocationPtr& call) { answer(call, autostart_->is_enabled()); }},
  });
}

void AutostartComponent::setup(App& app) { app.manage(autostart_); }

}  // namespace fw
