#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/component.h"
#include "framework/invocation.h"
#include "framework/json.h"
#include "framework/resources.h"
#include "framework/result.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace fw {

// ---- configuration -------------------------------------------------------

struct WindowDefinition {
  std::string label = "main";
  std::string url = "index.html";  // app-relative, served by the asset resolver
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool focus = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool devtools = false;
  std::vector<std::uint8_t> icon_rgba;  // width*height*4, may be empty
  int icon_width = 0, icon_height = 0;
};

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

// Resolves a request path ("/index.html", "/assets/x.js") to a response;
// nullopt answers 404.
using AssetResolver = std::function<std::optional<AssetResponse>(const std::string& path)>;

// Decides whether a window may call "plugin:<component>|<cmd>". Returns an
// error text (e.g. "Command plugin:x|y not allowed by ACL") to refuse.
using CommandAuthorizer =
    std::function<Status(const std::string& component, const std::string& cmd, const std::string& window_label)>;
// The same decision given the full command name exactly as the page sent it,
// also a "plugin:" name without "|" (then `authorize` sees cmd empty).
using CommandNameAuthorizer = std::function<Status(const std::string& command_name, const std::string& window_label)>;

struct TrustedCertificate {
  std::string host;
  std::string pem_path;
};

// How the web engine runs the app's pages.
enum class HardwareAcceleration { EngineDefault, Enabled, Disabled };

struct WebEngineOptions {
  HardwareAcceleration acceleration = HardwareAcceleration::EngineDefault;
  // WebKit feature identifiers ("WebGL", "SpeechSynthesisAPI", ...) turned off
  // in every web view; unknown names are ignored.
  std::vector<std::string> disabled_features;
  // The web process's memory limit in MB; above `conservative_fraction` of it
  // WebKit releases caches and collects garbage, above `strict_fraction` it
  // does so harder. 0 keeps WebKit's own limit and thresholds. Needs
  // `memory_pressure_monitor`: without it the web process measures nothing.
  unsigned memory_limit_mb = 0;
  double conservative_fraction = 0.33;
  double strict_fraction = 0.5;
  bool back_forward_cache = true;
  // Pages painted by the engine's CPU rasterizer instead of through GL;
  // compositing is left to the engine. Read by web processes at their start.
  bool cpu_painting = false;
  // WebKit's memory watch: the UI process reads the system's memory figures
  // every 1-5 s and each web process its own smaps every 30 s, idle or not.
  // Read by the engine when the web context is made.
  bool memory_pressure_monitor = true;
  // GL in this (the UI) process: GTK probes GLX when it opens the display and
  // WebKit opens an EGL display with the web context, each loading the GL
  // driver. Off, the web process's frames reach the window through shared
  // memory and cairo. Read before the toolkit starts.
  bool ui_process_gl = true;
  // The web process in WebKit's bubblewrap sandbox: its own pid, mount and
  // network namespaces, the system's folders read-only and none of the
  // user's. Only where web_sandbox_usable() says it can run; otherwise the
  // web process runs as the host does, and the log says why.
  bool sandbox = false;
};

// The programs WebKit's sandbox runs (at the paths WebKit was built with).
struct WebSandboxTools {
  std::string bubblewrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
  // How long the probe may take to make and leave its namespaces.
  std::chrono::milliseconds deadline{2000};
};

// Whether the sandbox can run here: both programs installed and bubblewrap
// able to make the web process's namespaces. The failure says which not.
Status web_sandbox_usable(const WebSandboxTools& tools = {});

// How the web process runs, as decided before the first web view. The sandbox
// confines files and network; on X11 the web process still reaches the X
// server, as every X11 browser's does.
struct WebSandboxStatus {
  bool asked = false;     // WebEngineOptions::sandbox
  bool confined = false;  // it runs in its sandbox
  bool as_root = false;   // the app runs as root: root's rights, sandbox or not
  std::string reason;     // why it is not confined
};

// Whether this process may open a DRM render node (a GPU driver is present).
bool gpu_render_node_available();

struct AppConfig {
  std::string identifier;  // reverse-domain; names the data/config/log dirs
  std::string product_name;
  std::string version;
  std::string scheme = "app";  // app origin is <scheme>://localhost
  std::vector<WindowDefinition> windows;
  AssetResolver assets;
  CommandAuthorizer authorize;              // empty: every component command allowed
  CommandNameAuthorizer authorize_command;  // when set, used instead of `authorize`
  bool automation = false;                  // WebKit automation (test builds only)
  // Certificates the web context accepts for one host each, whatever their
  // issuer (a test build's loopback server with a self-made certificate).
  std::vector<TrustedCertificate> trusted_certificates;
  WebEngineOptions web_engine;
};

// ---- events --------------------------------------------------------------

struct RunEvent {
  // ExitPending: an exit waits on a holder that was asked to finish first
  // (each exit_within call); components end what would keep it from finishing.
  enum class Kind { Ready, ExitRequested, Exit, ExitPending };
  Kind kind;
  int code = 0;
  void prevent_exit() { prevented = true; }
  bool prevented = false;
  // Exit: a component that could not save what it holds ends the process
  // with `failure` instead of a success code.
  void fail_exit(int failure) {
    if (code == 0) code = failure;
  }
  // Exit: the display is gone or does not answer, and this may run off the
  // main thread while the loop is stuck: save what is held, thread-safely,
  // and make no toolkit call.
  bool without_display = false;
};

struct WindowEvent {
  enum class Kind { Focused, CloseRequested, Moved, Resized, Destroyed };
  Kind kind;
  bool focused = false;       // Focused
  int x = 0, y = 0;           // Moved
  int width = 0, height = 0;  // Resized
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

enum class PageLoad { Started, Finished };

class Window;
class App;

using ListenerId = std::uint64_t;

// ---- window --------------------------------------------------------------

// Operations run on the main thread; calls from another thread return an
// error instead of touching GTK. is_mapped() is a mirror safe on any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App& app() = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status close() = 0;  // raises CloseRequested
  virtual Status destroy() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status start_dragging() = 0;
  virtual Status set_always_on_top(bool) = 0;
  virtual Status set_title(const std::string&) = 0;
  virtual Status set_position(int x, int y) = 0;
  virtual Status set_size(int w, int h) = 0;
  virtual Status maximize() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_always_on_top() const = 0;
  virtual Result<std::pair<int, int>> position() const = 0;
  virtual Result<std::pair<int, int>> size() const = 0;
  virtual std::string title() const = 0;

  virtual bool is_mapped() const = 0;  // any thread

  virtual void reload() = 0;
  virtual GtkWindow* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
};

// ---- application ---------------------------------------------------------

// A range of a file handed to the page: `length` bytes from `offset`. The
// descriptor belongs to the transfer, which closes it.
struct BufferPart {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class App {
 public:
  virtual ~App() = default;

  virtual const AppConfig& config() const = 0;
  virtual const std::vector<std::string>& args() const = 0;  // argv, argv[0] included

  // Events reach every page listener and every host listener. Callable from
  // any thread: delivery is posted to the main loop, never awaited.
  virtual Status emit(const std::string& event, Json payload) = 0;
  virtual ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) = 0;
  virtual void unlisten(ListenerId) = 0;

  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  virtual void spawn_task(std::function<void()> fn) = 0;  // worker pool
  // Work that mostly waits on the outside world (each with its own bound):
  // runs on the blocking pool, so waits never take the worker pool's threads.
  virtual void spawn_blocking(std::function<void()> fn) { spawn_task(std::move(fn)); }
  // Hands `bytes` to the page of a window through shared memory, as an
  // ArrayBuffer the page's channel keeps under the token given to `done`;
  // none where that cannot be done (then the caller answers in JSON).
  virtual void send_buffer(const std::string& window_label, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                           std::function<void(std::optional<std::uint64_t> token)> done) {
    (void)window_label;
    (void)bytes;
    done(std::nullopt);
  }
  // The same for bytes that `make` names off the main thread (none: there
  // are none to send) as ranges of files, which the page's process reads
  // straight from them: the bytes need not be copied here first.
  virtual void send_buffer_parts(const std::string& window_label,
                                 std::function<std::optional<std::vector<BufferPart>>()> make,
                                 std::function<void(std::optional<std::uint64_t> token)> done) {
    (void)window_label;
    (void)make;
    done(std::nullopt);
  }

  virtual Window* window(const std::string& label) = 0;

  // Goes through RunEvent::ExitRequested first; only an unprevented request
  // delivers RunEvent::Exit to components and ends the loop with `code`.
  virtual void exit(int code) = 0;
  // For a holder of the exit (the page) that may stop answering: unless an
  // exit got through first, ends the loop with `code` once no page has called
  // the host for `deadline`, logging `why`, without asking the run-event hook
  // again (components still get RunEvent::Exit, so they save what they hold).
  // A page that keeps calling keeps the process, for at most 30 deadlines;
  // a termination signal while the exit waits ends it too. A main loop that stops
  // turning for `deadline` meanwhile (a display that does not answer holds the
  // toolkit) is ended from another thread, its components getting Exit with
  // without_display. Only the first call arms the deadline; every call raises
  // RunEvent::ExitPending.
  virtual void exit_within(std::chrono::milliseconds deadline, int code, std::string why) {
    (void)deadline, (void)code, (void)why;
  }

  virtual std::filesystem::path data_dir() const = 0;    // $XDG_DATA_HOME/<identifier>
  virtual std::filesystem::path config_dir() const = 0;  // $XDG_CONFIG_HOME/<identifier>
  virtual std::filesystem::path log_dir() const = 0;     // $XDG_STATE_HOME/<identifier>/logs

  // Dynamic routes on the app scheme (e.g. binary image data for the page):
  // requests under "/<prefix>/" go to the handler instead of the assets.
  virtual void add_route(const std::string& prefix, AssetResolver handler) = 0;

  virtual GtkApplication* gtk_app() const = 0;

  virtual WebSandboxStatus web_sandbox() const { return {}; }

  // Objects the page holds by id; images are typed fw::Image (shared_ptr).
  virtual ResourceTable& resources() = 0;

  // A second launch of the same identifier hands its argv and working
  // directory to the running instance, which calls this handler (main thread).
  virtual void set_remote_launch_handler(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler) = 0;

  // URIs the running instance is asked to open by the desktop (the "open"
  // request over D-Bus). A second launch's arguments go to the remote launch
  // handler alone, so each link arrives once. Handlers run on the main thread.
  virtual void add_open_handler(std::function<void(const std::vector<std::string>& args)>) {}

  // State registry: the first registration of a type wins.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

 protected:
  virtual bool manage_erased(std::type_index, std::shared_ptr<void>) = 0;
  virtual std::shared_ptr<void> state_erased(std::type_index) const = 0;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  AppBuilder& component(std::unique_ptr<Component> c);  // registration order kept
  AppBuilder& on_page_load(std::function<void(Window&, PageLoad, const std::string& url)> fn);
  AppBuilder& setup(std::function<void(App&)> fn);
  // Application commands (names without "plugin:"). Return false: not handled.
  AppBuilder& invoke_handler(std::function<bool(App&, const InvocationPtr&)> fn);
  AppBuilder& on_window_event(std::function<void(Window&, WindowEvent&)> fn);

  // Builds the GtkApplication; windows are created at startup, then the setup
  // hook runs. run() blocks in the main loop and returns the exit code.
  // argv is kept, not copied, and must live until run() returns.
  Result<std::unique_ptr<App>> build(AppConfig config, int argc, char** argv);

 private:
  struct Impl;
  friend class AppImpl;
  std::unique_ptr<Impl> impl_;
};

// The directories App::data_dir/config_dir/log_dir name, usable before an App
// exists: $XDG_DATA_HOME/<id>, $XDG_CONFIG_HOME/<id>, $XDG_STATE_HOME/<id>/logs.
std::filesystem::path default_data_dir(const std::string& identifier);
std::filesystem::path default_config_dir(const std::string& identifier);
std::filesystem::path default_log_dir(const std::string& identifier);

// Runs the main loop with the run-event hook; returns the process exit code.
int run(App& app, std::function<void(App&, RunEvent&)> on_run_event);

}  // namespace fw
