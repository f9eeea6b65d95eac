/*
 * Ties each command name the page can call to a handler and to the kind of thread it runs on.
 * dispatch_command looks the name up in one table; the handler decodes its arguments, calls the
 * function that does the work, and settles the call with answer, resolve or reject. The list of
 * names is read from the same table, so an entry added there is both dispatched and listed.
 * Commands that make sense only on macOS keep an entry too, so the page gets a definite answer for
 * them.
 */
#include "app/commands.h"

#include "app/component_calls.h"
#include "app/deep_links.h"
#include "app/paste_commands.h"
#include "app/run.h"
#include "app/save_png.h"
#include "app/shortcuts.h"
#include "app/tray/tray.h"
#include "app/window_controller.h"
#include "clipboard/clipboard_poller.h"
#include "framework/args.h"
#include "framework/command_table.h"

namespace quillory {
namespace {

using Call = fw::InvocationPtr;
using fw::answer;
using fw::RunsOn;

// Each handler decodes its arguments in order and answers the call itself.
// NOLINTBEGIN(bugprone-macro-parentheses): the arguments name a variable and a decoder.
#define DECODE(var, decoder, key)           \
  auto var = fw::args::decoder(*call, key); \
  if (!var) return call->reject(var.error())
// NOLINTEND(bugprone-macro-parentheses)

const fw::CommandTable& command_table() {
  // Built on first use, which the language makes safe across threads, and kept until the process
  // ends, so references to it stay valid. The handlers capture nothing: the application and the
  // call reach them anew at each dispatch.
  static const fw::CommandTable table = {
      {"exit_app", RunsOn::Main, [](fw::App& app, const Call& call) { answer(call, exit_app(app)); }},
      {"tray_quit_app", RunsOn::Main, [](fw::App& app, const Call& call) { answer(call, tray_quit_app(app)); }},
      {"take_pending_app_exit", RunsOn::Main,
       [](fw::App&, const Call& call) { call->resolve(take_pending_app_exit()); }},
      {"hold_app_exit", RunsOn::Main, [](fw::App&, const Call& call) { answer(call, hold_app_exit()); }},
      {"unsaved_copy_folder", RunsOn::Blocking,
       [](fw::App& app, const Call& call) { answer(call, unsaved_copy_folder(app)); }},
      {"show_app", RunsOn::Main, [](fw::App& app, const Call& call) { answer(call, show_app(app)); }},
      {"hide_app", RunsOn::Main, [](fw::App& app, const Call& call) { answer(call, hide_app(app)); }},
      {"set_stay_on_top", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         // DECODE declares a result, hence the value() below. On a decoding error it rejects the
         // call and returns from the handler, so set_stay_on_top is not reached.
         DECODE(enabled, boolean, "enabled");
         answer(call, set_stay_on_top(app, enabled.value()));
       }},
      {"update_tray_language", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         DECODE(language, text, "language");
         answer(call, update_tray_language(app, language.value()));
       }},
      {"show_selection_capture_feedback", RunsOn::Main,
       [](fw::App& app, const Call& call) { answer(call, show_selection_capture_feedback(app)); }},
      {"register_global_shortcuts", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         // Settled by hand and not through answer, because the status has to be turned into JSON
         // first. The return after reject keeps the call from being settled a second time.
         auto status = register_global_shortcuts(app);
         if (!status) return call->reject(status.error());
         call->resolve(status.value().to_json());
       }},
      {"prepare_deep_link_handler", RunsOn::Main,
       [](fw::App&, const Call& call) { answer(call, prepare_deep_link_handler()); }},
      {"take_pending_deep_links", RunsOn::Main,
       [](fw::App&, const Call& call) {
         // The decoded value is itself an optional. Left empty, it makes take_pending_deep_links
         // skip its stale check. If a page holding generation 3 asks after a reload has moved the
         // counter to 4, the call fails and the queue is left for the new page.
         DECODE(generation, optional_u64, "generation");
         answer(call, take_pending_deep_links(generation.value()));
       }},
      {"start_clipboard_polling", RunsOn::Main,
       [](fw::App& app, const Call& call) { answer(call, start_clipboard_polling(app)); }},
      {"set_polling_interval", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         // The key is part of the contract with the page and is written in camel case, whatever
         // the C++ variable is called; change it on both sides together.
         DECODE(interval_ms, u64, "intervalMs");
         answer(call, set_polling_interval(app, interval_ms.value()));
       }},
      {"acknowledge_clipboard_change", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         // Arguments are decoded in order and the first failure ends the handler: with both of
         // them wrong, the page hears about "eventId" alone.
         DECODE(event_id, u64, "eventId");
         DECODE(fingerprint, text, "fingerprint");
         answer(call, acknowledge_clipboard_change(app, event_id.value(), fingerprint.value()));
       }},
      {"hide_and_paste", RunsOn::Main, [](fw::App& app, const Call& call) { answer(call, hide_and_paste(app)); }},
      {"acknowledge_selection_capture", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         DECODE(handled, boolean, "handled");
         answer(call, acknowledge_selection_capture(app, handled.value()));
       }},
      {"quiesce_native_selection_capture", RunsOn::Blocking,
       [](fw::App& app, const Call& call) { answer(call, quiesce_native_selection_capture(app)); }},
      {"set_autostart", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         DECODE(enabled, boolean, "enabled");
         answer(call, set_autostart_enabled(app, enabled.value()));
       }},
      {"is_autostart_enabled", RunsOn::Main,
       [](fw::App& app, const Call& call) { answer(call, autostart_enabled(app)); }},
      {"save_png_image_file", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         DECODE(default_filename, text, "defaultFilename");
         // The name and the bytes are both decoded before the save dialog is handed on, so a
         // malformed call is refused before the user is asked for a file.
         DECODE(png_bytes, bytes, "pngBytes");
         answer(call, save_png_image_file(app, default_filename.value(), png_bytes.value(), current_save_dialog()));
       }},
      // Permission prompts exist only on macOS; here access is always granted.
      {"check_accessibility_permissions", RunsOn::Main, [](fw::App&, const Call& call) { call->resolve(nullptr); }},
      {"request_accessibility_permissions", RunsOn::Main, [](fw::App&, const Call& call) { call->resolve(nullptr); }},
      {"get_macos_install_diagnostics", RunsOn::Worker,
       [](fw::App&, const Call& call) { call->reject("macOS install diagnostics are only available on macOS"); }},
      // How the web process is confined, for the page to tell the user.
      {"get_web_sandbox_status", RunsOn::Main,
       [](fw::App& app, const Call& call) {
         // The three fields come from one reading of the status, so they agree with each other.
         const fw::WebSandboxStatus status = app.web_sandbox();
         call->resolve(fw::Json{{"sandboxed", status.confined}, {"asRoot", status.as_root}, {"reason", status.reason}});
       }},
      {"open_auth_session", RunsOn::Worker,
       [](fw::App&, const Call& call) {
         // The arguments are checked although the call is refused either way: a missing url is
         // rejected with the decoder's error, and a well-formed call with the macOS message.
         DECODE(url, text, "url");
         DECODE(callback_scheme, text, "callbackScheme");
         (void)url;
         (void)callback_scheme;
         call->reject("ASWebAuthenticationSession is only available on macOS");
       }},
      {"native_sign_in_with_apple", RunsOn::Worker,
       [](fw::App&, const Call& call) { call->reject("Native Apple Sign In is only available on macOS"); }},
  };
  return table;
}

#undef DECODE

}  // namespace

// True says that a handler was found, not that the command worked: a failure reaches the page
// through the call's reject. On false the call has not been settled here.
bool dispatch_command(fw::App& app, const fw::InvocationPtr& call) {
  return command_table().dispatch(app, call->command(), call);
}

// The first caller builds the table if no command has been dispatched yet.
const std::vector<std::string>& application_command_names() { return command_table().names(); }

}  // namespace quillory
