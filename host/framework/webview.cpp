// The web view side of the application: context, windows, the page<->host
// channel (messages, binary transfers, command routing), navigation policy
// and the framework's own commands. The app scheme is in asset_scheme.cpp.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "framework/app_impl.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/components/log.h"
#include "framework/reload_backoff.h"
#include "framework/shim_source.h"

namespace fw::detail {
namespace {

std::shared_ptr<spdlog::logger> log() { return fw::log::logger("fw"); }

// Delivers one host event to the shim; name and payload travel as arguments.
constexpr const char* kDeliverBody =
    "const deliver = window.__HOST_BRIDGE_DELIVER__;"
    "if (typeof deliver === 'function') deliver(name, payload);";

// User data for the WebKit callbacks. create_window() makes one for each window and ties it to the
// web view, while the scheme handler gets one whose window stays null because it serves all
// windows.
struct ChannelContext {
  AppImpl* app;
  WindowImpl* window = nullptr;  // set once the window exists
  // Weak, so a callback still holding this can tell that the application has ended. Handlers must
  // both lock it and read the flag before they touch app.
  std::weak_ptr<bool> alive;
  // Kept with the window's channel, so repeated ends of one page's process are counted apart from
  // those of other windows.
  ReloadBackoff reloads;
};

// WebKit reads a reply value in the context its message arrived in, on the
// main thread: a value from another virtual machine, or the reply or context
// released on a worker, corrupts its heap. So the value is made in the
// message's own context, and the last reference to the reply and that context
// is always dropped on the main thread, whichever thread answers the call.
struct PendingReply {
  // A reference of our own, taken in make_reply() and dropped in release_on_main().
  WebKitScriptMessageReply* reply;
  // Also a reference of our own: jsc_value_get_context() only lends the context, which could
  // otherwise go before a late answer.
  JSCContext* context;
};

// The deleter of the shared pointer in make_reply(). It may run on any thread, so it touches
// nothing itself and passes the bare pointer on. The struct stays valid until the posted task
// deletes it.
void release_on_main(PendingReply* pending) {
  invoke_on_main([pending] {
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  });
}

// Turns one message into a function that can be copied and called from any thread. The copies
// share one PendingReply, and WebKit's references go when the last copy does.
Invocation::Reply make_reply(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  auto holder = std::shared_ptr<PendingReply>(pending, release_on_main);
  return [holder](Invocation::Outcome how, Json value) {
    // The outcome is written into the text, so success and failure both reach the page as an
    // ordinary string value. This part runs on the calling thread, and only the JavaScript string
    // has to wait for the main thread.
    std::string text = reply_envelope(how, std::move(value));
    // The task holds the shared pointer too, so the reply survives a caller that drops its copy
    // right after answering.
    invoke_on_main([holder, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(holder->context, text.c_str());
      webkit_script_message_reply_return_value(holder->reply, v);
      g_object_unref(v);
    });
  };
}

// Checks a page's call step by step (application alive, page origin, string message, decodable
// content) and then passes it to route(). Each path returns TRUE, which tells WebKit that the
// reply is taken care of, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer p) {
  auto* ctx = static_cast<ChannelContext*>(p);
  auto alive = ctx->alive.lock();
  // Made before the checks, so a refused call is answered as well and the page's promise does not
  // stay pending.
  auto answer = make_reply(message, reply);
  // An expired pointer, a cleared flag and a window not yet set all count as not ready. ctx->app
  // and the window must not be used above this test.
  if (!alive || !*alive || !ctx->window) {
    answer(Invocation::kFailed, "the application is not ready");
    return TRUE;
  }
  WindowImpl& win = *ctx->window;
  // Only the app's own page may drive the host.
  if (!win.on_app_origin()) {
    // The address is null until something has been loaded into the view.
    const char* uri = webkit_web_view_get_uri(win.web_view());
    log()->warn("refused a host call from {}", uri ? uri : "(no page)");
    answer(Invocation::kFailed, "host calls are only accepted from the application's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    answer(Invocation::kFailed, "malformed host call");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(message);
  auto call = decode_host_call(raw ? raw : "");
  g_free(raw);
  if (!call) {
    answer(Invocation::kFailed, call.error());
    return TRUE;
  }
  // Shared because a command may answer after this function has returned. The window label and
  // origin come from the host's own state, not from the message. The reply function moves in here,
  // so the invocation alone carries the answer from now on.
  auto inv = std::make_shared<Invocation>(std::move(call.value().command), std::move(call.value().args), win.label(),
                                          ctx->app->app_origin(), std::move(answer));
  ctx->app->route(inv);
  return TRUE;
}

bool on_origin(const std::string& uri, const std::string& origin) {
  return uri.size() >= origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
         (uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
          uri[origin.size()] == '#');
}

// Returning TRUE means the decision was used or ignored here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  auto* ctx = static_cast<ChannelContext*>(p);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string u = uri ? uri : "";
      // Only the host loads the page, so links, forms, reloads, redirects,
      // dropped files and empty documents never replace the running page.
      // (Sub-frame loads cannot be told apart here; the app uses none.)
      if (on_origin(u, ctx->app->app_origin()) && ctx->window && ctx->window->take_page_load_request()) {
        webkit_policy_decision_use(decision);
      } else {
        log()->warn("blocked a navigation the app did not start");
        log()->debug("blocked navigation to {}", u);
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log()->warn("blocked a request to open a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // no downloads
        return TRUE;
      }
      // A type WebKit can display takes its normal course.
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Returning null gives WebKit no view to open the new page in, so window.open() yields no window
// even if a request gets as far as this signal.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Works as an allow list: an entry not named in the switch is removed, including kinds that a
// newer WebKit may add. Returning TRUE suppresses the menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer p) {
  auto* ctx = static_cast<ChannelContext*>(p);
  const bool devtools = ctx->window && ctx->window->definition().devtools;
  // Keep editing entries; drop those that navigate, download or open windows.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // The loop walks a copy because webkit_context_menu_remove() changes the menu's own list. The
  // copy holds bare pointers, so freeing it releases no items, and an item is not looked at again
  // once removed.
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        if (!devtools) webkit_context_menu_remove(menu, item);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
        break;  // separators
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Only separators left: show nothing.
  bool any = false;
  // Fetches the list again, since the removals above have changed it.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    if (!webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(l->data))) any = true;
  }
  return any ? FALSE : TRUE;
}

// Passes on only the start and the end of a load; the redirect and commit stages in between are
// dropped.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* ctx = static_cast<ChannelContext*>(p);
  if (!ctx->window) return;
  if (event == WEBKIT_LOAD_STARTED) ctx->app->page_load(*ctx->window, PageLoad::Started);
  else if (event == WEBKIT_LOAD_FINISHED) ctx->app->page_load(*ctx->window, PageLoad::Finished);
}

// Brings the page back after its process has ended. The delay comes from the window's backoff, so
// a page that keeps dying is not reloaded in a tight loop.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
  auto* ctx = static_cast<ChannelContext*>(p);
  const auto delay = ctx->reloads.next(ReloadBackoff::Clock::now());
  // Reasons other than the memory limit are all logged as a crash.
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed";
  if (delay.count() == 0) log()->error("web process ended ({}); reloading the page", why);
  else log()->error("web process ended ({}) again; reloading the page in {} ms", why, delay.count());
  if (!ctx->window) return;
  WindowImpl* w = ctx->window;
  // Posted even when the delay is zero, so the reload starts after this signal has returned.
  // load_page() itself does nothing if the window was destroyed in the meantime.
  ctx->app->post_if_alive([w] { w->load_page(); }, delay);
}

// The web process module, linked into the program (see webext/).
extern "C" const unsigned char fw_web_module_begin[];
// The two symbols mark the start and the end of the module's bytes; their distance is its size.
extern "C" const unsigned char fw_web_module_end[];

// The one .so name that the cleanup in install_web_module() leaves in place.
constexpr const char* kWebModuleFile = "fw_web_module.so";

// A file that is missing or unreadable counts as different, which makes the caller write it.
// Lengths are compared first, so memcmp() does not read past the shorter block.
bool same_content(const std::filesystem::path& file, const unsigned char* data, std::size_t size) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return false;
  const bool same = length == size && std::memcmp(contents, data, size) == 0;
  g_free(contents);
  return same;
}

// Writes the module into a directory only this user can change (WebKit loads
// every module there into the page's process); nullopt when that fails.
std::optional<std::filesystem::path> install_web_module(const std::string& identifier) {
  const std::size_t size = static_cast<std::size_t>(fw_web_module_end - fw_web_module_begin);
  // An empty module means there is nothing to install, and the caller carries on without it.
  if (size == 0) return std::nullopt;
  const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier / "web-module";
  // This also succeeds for a directory that already exists and leaves its mode alone, so owner and
  // mode are checked separately below.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    log()->warn("cannot create {}: {}", dir.string(), g_strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  // lstat() does not follow links, so a symbolic link in this place fails the directory test. The
  // mask covers group and others: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is refused.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    log()->warn("{} is not a private directory; image data goes the slow way", dir.string());
    return std::nullopt;
  }
  const auto file = dir / kWebModuleFile;
  // WebKit loads every module in the directory: one left by an earlier
  // version under another name would answer beside this one.
  std::error_code ec;
  // If the directory cannot be opened, the error goes to ec and the loop body does not run.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto& p = entry.path();
    if (p.extension() == ".so" && p.filename() != kWebModuleFile) std::filesystem::remove(p, ec);
  }
  // An identical file is left as it is, so the usual start writes nothing.
  if (same_content(file, fw_web_module_begin, size)) return dir;
  // The bytes go to a temporary file in the same directory, which rename() then puts in place in
  // one step. A web process starting meanwhile finds the old module or the new one, not half of
  // one. The process id keeps two running instances apart, and without a .so ending the file is
  // passed over by the cleanup above.
  const auto temp = dir / (".module-" + std::to_string(getpid()));
  // O_TRUNC empties a leftover from an earlier process with the same id, and O_NOFOLLOW refuses a
  // symbolic link under this name.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0;
  // write() may take fewer bytes than offered, so the loop goes on from where it stopped: with
  // 10000 bytes, a first write of 4096 leaves 5904 for the next round.
  for (std::size_t off = 0; written && off < size;) {
    const ssize_t n = write(fd, fw_web_module_begin + off, size - off);
    if (n <= 0) written = false;
    else off += static_cast<std::size_t>(n);
  }
  // close() can be the first call to report a failed write, so its result counts too.
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written || rename(temp.c_str(), file.c_str()) != 0) {
    log()->warn("cannot write the web module to {}: {}", dir.string(), g_strerror(errno));
    unlink(temp.c_str());
    return std::nullopt;
  }
  return dir;
}

}  // namespace

// ---- web context ---------------------------------------------------------

void AppImpl::create_web_context() {
  // Web processes inherit the environment: set before the first one starts,
  // and a value the user set stays.
  if (config_.web_engine.cpu_painting) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  if (!config_.web_engine.memory_pressure_monitor) g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // Data and cache go to separate base directories, so clearing the user's cache directory does
  // not remove the page's stored data.
  const auto data = data_dir() / "webview";
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "webview";
  // Persistent storage: localStorage and IndexedDB survive restarts.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = nullptr;
  // With a limit of zero the settings stay null, and WebKit keeps its own defaults.
  if (config_.web_engine.memory_limit_mb > 0) {
    pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, config_.web_engine.memory_limit_mb);
    // The strict threshold first: WebKit refuses a conservative one above it.
    webkit_memory_pressure_settings_set_strict_threshold(pressure, config_.web_engine.strict_fraction);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, config_.web_engine.conservative_fraction);
  }
  // Both properties can only be given at construction, so the data manager and the pressure
  // settings have to be complete by now.
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  // The context holds its own copy of the settings and its own reference to the manager, so ours
  // are released.
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // The context has made its one attempt at a GL display; web processes start later.
  restore_gl_environment();
  // One local page: no resource cache worth keeping between loads.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Like the environment variables, the sandbox must be decided before the first web process
  // starts.
  if (config_.web_engine.sandbox) enable_web_sandbox();

  // Serves the application's scheme for all windows of this context. WebKit owns the
  // ChannelContext from here and deletes it through the last argument.
  webkit_web_context_register_uri_scheme(
      web_context_, config_.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer p) {
        auto* ctx = static_cast<ChannelContext*>(p);
        // The flag is checked before app is used, since a request can arrive while the application
        // is shutting down.
        if (auto a = ctx->alive.lock(); a && *a) ctx->app->serve(request);
      },
      new ChannelContext{this, nullptr, alive_, {}}, [](gpointer p) { delete static_cast<ChannelContext*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure context gives the page crypto.subtle, randomUUID and Web Locks;
  // module scripts load in CORS mode.
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

  // A failed installation is not fatal: the context is set up without the module and
  // web_module_ready_ is not set.
  if (auto dir = install_web_module(config_.identifier)) {
    webkit_web_context_set_web_extensions_directory(web_context_, dir->c_str());
    // The web process receives these two strings, the origin first and the handler name second,
    // and the module has to unpack them in that order.
    webkit_web_context_set_web_extensions_initialization_user_data(
        web_context_, g_variant_new("(ss)", app_origin().c_str(), kIpcHandlerName));
    web_module_ready_ = true;
  }

  // A certificate that cannot be loaded is logged and skipped, so it stops neither the others nor
  // the start. Each exception covers just that certificate on that host.
  for (const auto& trusted : config_.trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(trusted.pem_path.c_str(), &error);
    if (!certificate) {
      log()->warn("certificate for {} not loaded from {}: {}", trusted.host, trusted.pem_path,
                  error ? error->message : "unknown error");
      g_clear_error(&error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate, trusted.host.c_str());
    g_object_unref(certificate);
    log()->info("accepting the certificate in {} for {}", trusted.pem_path, trusted.host);
  }

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// Runs when a WebDriver session begins. It tells the driver the product's name and version and
// connects the signal through which the driver asks for a view.
void AppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<AppImpl*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are absent stay 0: "1.4" gives 1, 4, 0, and "2.1.0-beta" gives 2, 1, 0.
  std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

// Hands the driver the first window that still exists instead of opening another, or null when
// there is none.
WebKitWebView* AppImpl::on_automation_create_web_view(WebKitAutomationSession*, gpointer p) {
  auto* self = static_cast<AppImpl*>(p);
  for (auto& w : self->windows_) {
    if (!w->destroyed()) return w->web_view();
  }
  return nullptr;
}

// Builds a window from the inside out: content manager with script and message channel, then
// settings, web view and WindowImpl. Nothing is loaded here; the page comes with
// WindowImpl::load_page().
void AppImpl::create_window(const WindowDefinition& def) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string allow = app_origin() + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // Injected at document start, so the bridge is in place before the page's own scripts run. The
  // address pattern and the top-frame setting keep it out of other origins and sub-frames.
  WebKitUserScript* shim = webkit_user_script_new(detail::kShimSource, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);

  // The window is still null because of a circle: WindowImpl needs the web view, and the view
  // needs the content manager that this channel is connected to.
  auto* channel = new ChannelContext{this, nullptr, alive_, {}};
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kIpcHandlerName, nullptr);
  // The handler's name is the signal's detail, so messages posted to another handler do not arrive
  // here.
  const std::string signal = std::string("script-message-with-reply-received::") + kIpcHandlerName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), channel);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, def.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, def.devtools);
  apply_web_engine_options(settings, config_.web_engine);

  // Control by automation can only be chosen when the view is constructed. windows_ is filled at
  // the end of this method, so it is empty just for the first window.
  const bool automated = config_.automation && windows_.empty();
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", ucm, "settings", settings,
                                                "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);

  if (!def.drag_drop_enabled) {
    // Once it is no longer a GTK drop target, the view receives no dropped files or text.
    gtk_drag_dest_unset(GTK_WIDGET(web_view));
  }

  auto window = std::make_unique<WindowImpl>(*this, def, web_view);
  // From here on the callbacks that test ctx->window do their work. It has to be set before the
  // first load, or that load would be blocked by on_decide_policy().
  channel->window = window.get();
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), channel);
  g_signal_connect(web_view, "create", G_CALLBACK(on_create), channel);
  g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), channel);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), channel);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), channel);
  // The channel context lives as long as the web view.
  g_object_set_data_full(G_OBJECT(web_view), "fw-channel", channel,
                         [](gpointer p) { delete static_cast<ChannelContext*>(p); });
  // The vector stores pointers, so channel->window stays valid when the vector grows.
  windows_.push_back(std::move(window));
}

void AppImpl::page_load(WindowImpl& w, PageLoad kind) {
  const char* uri = webkit_web_view_get_uri(w.web_view());
  // Objects handed to the old page are unreachable from the new one.
  if (kind == PageLoad::Started) resources_.clear();
  // Called after the resources are cleared, so whatever the hook adds for the new page is kept. A
  // view without an address is reported as an empty string.
  if (page_load_hook) page_load_hook(w, kind, uri ? uri : "");
}

// Sends one event to each live window that shows the application's page. The dictionary entries
// become variables of the script body, and the payload is JSON text passed as a string, so no
// content is ever spliced into code.
void AppImpl::deliver_to_pages(const std::string& name, const Json& payload) {
  for (auto& w : windows_) {
    if (w->destroyed() || !w->on_app_origin()) continue;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(wire_text(payload).c_str()));
    // The length of -1 marks the body as zero-terminated. No callback is given, so delivery is not
    // confirmed and an error thrown in the page is not reported here.
    webkit_web_view_call_async_javascript_function(w->web_view(), kDeliverBody, -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

// The first component of that name wins. Null is not an error: route() then tries the built-in
// commands.
Component* AppImpl::find_component(const std::string& name) {
  for (auto& c : components) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

// Sends a call to a component, a built-in command or the application's hook. Exceptions are turned
// into rejections, so the page gets an answer and nothing unwinds into WebKit's C code.
void AppImpl::route(const InvocationPtr& call) {
  // Every call is a sign that the page still answers (the exit deadline).
  last_page_call_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const std::string& name = call->command();
  try {
    static const std::string kPlugin = "plugin:";
    if (name.compare(0, kPlugin.size(), kPlugin) == 0) {
      const std::string rest = name.substr(kPlugin.size());
      // Splits at the first bar: "plugin:window|show" gives the rest "window|show" with the bar at
      // 6, hence component "window" and command "show".
      const auto bar = rest.find('|');
      // Without a "|" the name can match no grant; the authorizer answers it.
      const std::string component = bar == std::string::npos ? rest : rest.substr(0, bar);
      const std::string cmd = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
      // authorize_command receives the full name and takes precedence; authorize, which receives
      // the two parts, is asked only when the first is not set.
      if (config_.authorize_command) {
        if (auto allowed = config_.authorize_command(name, call->window_label()); !allowed) {
          call->reject(allowed.error());
          return;
        }
      } else if (config_.authorize) {
        if (auto allowed = config_.authorize(component, cmd, call->window_label()); !allowed) {
          call->reject(allowed.error());
          return;
        }
      }
      // Comes after authorization, so a refusal takes precedence over "not found".
      if (bar == std::string::npos) {
        call->reject("Command " + name + " not found");
        return;
      }
      Component* c = find_component(component);
      // A registered component hides built-in commands of the same name: if it does not know the
      // command, builtin() is not tried.
      const bool handled = c ? c->commands().dispatch(*this, cmd, call) : builtin(component, cmd, call);
      if (!handled) call->reject("Command " + cmd + " not found");
      return;
    }
    // The hook returns true once it has taken the call; the answer itself may follow later through
    // the invocation.
    if (!invoke_hook || !invoke_hook(*this, call)) call->reject("Command " + name + " not found");
  } catch (const std::exception& e) {
    call->reject(e.what());
  } catch (...) {
    call->reject("Command " + name + " failed");
  }
}

}  // namespace fw::detail
