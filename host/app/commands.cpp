#include "app/commands.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/component_calls.h"
#include "app/deep_links.h"
#include "app/paste_commands.h"
#include "app/run.h"
#include "app/shortcuts.h"
#include "app/tray/tray.h"
#include "app/window_controller.h"
#include "clipboard/clipboard_poller.h"
#include "framework/args.h"

namespace quillory {
namespace {

using Call = fw::InvocationPtr;

void answer(const Call& call, const fw::Status& status) {
  if (!status) {
    call->reject(status.error());
  } else {
    call->resolve(nullptr);
  }
}

template <class T>
void answer(const Call& call, const fw::Result<T>& result) {
  if (result) {
    call->resolve(fw::Json(result.value()));
  } else {
    call->reject(result.error());
  }
}

std::mutex g_save_dialog_mutex;
SaveDialog g_save_dialog;

SaveDialog current_save_dialog() {
  std::lock_guard lock(g_save_dialog_mutex);
  if (g_save_dialog) return g_save_dialog;
  return show_save_dialog;
}

// Each handler decodes its arguments in order and answers the call itself.
struct Command {
  bool task;
  void (*handler)(fw::App&, const Call&);
  bool blocking = false;  // a task that mostly waits: the blocking pool's
};

#define DECODE(var, decoder, key)          \
  auto var = fw::args::decoder(*call, key); \
  if (!var) return call->reject(var.error())

const std::vector<std::pair<std::string, Command>>& command_table() {
  static const std::vector<std::pair<std::string, Command>> table = {
      {"exit_app", {false, [](fw::App& app, const Call& call) { answer(call, exit_app(app)); }}},
      {"tray_quit_app", {false, [](fw::App& app, const Call& call) { answer(call, tray_quit_app(app)); }}},
      {"take_pending_app_exit", {false, [](fw::App&, const Call& call) { call->resolve(take_pending_app_exit()); }}},
      {"show_app", {false, [](fw::App& app, const Call& call) { answer(call, show_app(app)); }}},
      {"hide_app", {false, [](fw::App& app, const Call& call) { answer(call, hide_app(app)); }}},
      {"set_stay_on_top",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(enabled, boolean, "enabled");
          answer(call, set_stay_on_top(app, enabled.value()));
        }}},
      {"update_tray_language",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(language, text, "language");
          answer(call, update_tray_language(app, language.value()));
        }}},
      {"show_selection_capture_feedback",
       {false, [](fw::App& app, const Call& call) { answer(call, show_selection_capture_feedback(app)); }}},
      {"register_global_shortcuts",
       {false,
        [](fw::App& app, const Call& call) {
          auto status = register_global_shortcuts(app);
          if (!status) return call->reject(status.error());
          call->resolve(status.value().to_json());
        }}},
      {"prepare_deep_link_handler",
       {false, [](fw::App&, const Call& call) { answer(call, prepare_deep_link_handler()); }}},
      {"take_pending_deep_links",
       {false,
        [](fw::App&, const Call& call) {
          DECODE(generation, optional_u64, "generation");
          answer(call, take_pending_deep_links(generation.value()));
        }}},
      {"start_clipboard_polling",
       {false, [](fw::App& app, const Call& call) { answer(call, start_clipboard_polling(app)); }}},
      {"set_polling_interval",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(interval_ms, u64, "intervalMs");
          answer(call, set_polling_interval(app, interval_ms.value()));
        }}},
      {"acknowledge_clipboard_change",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(event_id, u64, "eventId");
          DECODE(fingerprint, text, "fingerprint");
          answer(call, acknowledge_clipboard_change(app, event_id.value(), fingerprint.value()));
        }}},
      {"hide_and_paste", {false, [](fw::App& app, const Call& call) { answer(call, hide_and_paste(app)); }}},
      {"acknowledge_selection_capture",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(handled, boolean, "handled");
          answer(call, acknowledge_selection_capture(app, handled.value()));
        }}},
      {"quiesce_native_selection_capture",
       {true, [](fw::App& app, const Call& call) { answer(call, quiesce_native_selection_capture(app)); }, true}},
      {"set_autostart",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(enabled, boolean, "enabled");
          answer(call, set_autostart_enabled(app, enabled.value()));
        }}},
      {"is_autostart_enabled", {false, [](fw::App& app, const Call& call) { answer(call, autostart_enabled(app)); }}},
      {"save_png_image_file",
       {false,
        [](fw::App& app, const Call& call) {
          DECODE(default_filename, text, "defaultFilename");
          DECODE(png_bytes, bytes, "pngBytes");
          answer(call, save_png_image_file(app, default_filename.value(), png_bytes.value(), current_save_dialog()));
        }}},
      // Permission prompts exist only on macOS; here access is always granted.
      {"check_accessibility_permissions", {false, [](fw::App&, const Call& call) { call->resolve(nullptr); }}},
      {"request_accessibility_permissions", {false, [](fw::App&, const Call& call) { call->resolve(nullptr); }}},
      {"get_macos_install_diagnostics",
       {true,
        [](fw::App&, const Call& call) { call->reject("macOS install diagnostics are only available on macOS"); }}},
      {"open_auth_session",
       {true,
        [](fw::App&, const Call& call) {
          DECODE(url, text, "url");
          DECODE(callback_scheme, text, "callbackScheme");
          (void)url;
          (void)callback_scheme;
          call->reject("ASWebAuthenticationSession is only available on macOS");
        }}},
      {"native_sign_in_with_apple",
       {true, [](fw::App&, const Call& call) { call->reject("Native Apple Sign In is only available on macOS"); }}},
  };
  return table;
}

#undef DECODE

const std::unordered_map<std::string, Command>& command_index() {
  static const std::unordered_map<std::string, Command> index(command_table().begin(), command_table().end());
  return index;
}

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A plain path, or a file: URL naming this machine; nothing else is local.
std::optional<std::filesystem::path> local_save_path(const std::string& chosen) {
  if (chosen.empty()) return std::nullopt;
  const char* scheme = chosen.front() == '/' ? nullptr : g_uri_peek_scheme(chosen.c_str());
  if (!scheme) return std::filesystem::path(chosen);
  if (std::strcmp(scheme, "file") != 0) return std::nullopt;

  char* host = nullptr;
  GError* error = nullptr;
  char* filename = g_filename_from_uri(chosen.c_str(), &host, &error);
  if (error) g_error_free(error);
  std::optional<std::filesystem::path> path;
  if (filename && (!host || *host == '\0' || std::strcmp(host, "localhost") == 0)) path = std::filesystem::path(filename);
  g_free(filename);
  g_free(host);
  return path;
}

// The text after the final name's last dot; a leading only dot is no extension.
bool has_png_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  return std::equal(ext.begin(), ext.end(), "png",
                    [](char a, char b) { return g_ascii_tolower(a) == b; });
}

fw::Status write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return fw::ok_status();
}

}  // namespace

bool dispatch_command(fw::App& app, const fw::InvocationPtr& call) {
  const auto& index = command_index();
  auto it = index.find(call->command());
  if (it == index.end()) return false;
  const Command command = it->second;
  if (command.task) {
    fw::App* app_ptr = &app;
    auto run = [app_ptr, call, command] { command.handler(*app_ptr, call); };
    if (command.blocking) {
      app.spawn_blocking(std::move(run));
    } else {
      app.spawn_task(std::move(run));
    }
  } else {
    command.handler(app, call);
  }
  return true;
}

const std::vector<std::string>& application_command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, command] : command_table()) out.push_back(name);
    return out;
  }();
  return names;
}

void set_save_dialog(SaveDialog dialog) {
  std::lock_guard lock(g_save_dialog_mutex);
  g_save_dialog = std::move(dialog);
}

fw::Result<bool> save_png_image_file(fw::App& app, const std::string& default_filename,
                                     const std::vector<std::uint8_t>& png_bytes, const SaveDialog& dialog) {
  using R = fw::Result<bool>;
  if (png_bytes.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), png_bytes.begin())) {
    return R::fail("Image data is not a PNG");
  }
  auto answer = dialog(app, SaveDialogRequest{default_filename, "PNG Image", {"png"}});
  if (!answer) return R::fail(answer.error());
  const auto& chosen = answer.value();
  if (!chosen) return false;
  auto path = local_save_path(*chosen);
  if (!path) return R::fail("Save path is not a local filesystem path");
  if (!has_png_extension(*path)) return R::fail("Save path must use a .png extension");
  if (auto err = write_file(*path, png_bytes); !err) return R::fail("Failed to write PNG image: " + err.error());
  return true;
}

}  // namespace quillory
