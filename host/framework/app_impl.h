#pragma once
// AppImpl, the App behind fw::App, and the types its sources share (windows, pools); not for users.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "framework/app.h"
#include "framework/threads.h"

namespace fw::detail {

class AppImpl;

inline constexpr const char* kIpcHandlerName = "fwIpc";
inline constexpr const char* kResourceRoute = "fw-resource";
// The exit code of a process whose display connection was lost.
inline constexpr int kExitCodeDisplayLost = 1;

// The page's focus event of a window: {"focused": bool}.
inline std::string focus_event_name(const std::string& label) { return "window://" + label + "/focus-changed"; }

// JSON text for the wire; invalid UTF-8 in strings becomes U+FFFD instead of
// throwing inside a main-loop callback.
inline std::string wire_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Posts fn to the default main context (runs at once when already on it).
// Set when the App is made: the thread its main loop runs on.
extern std::thread::id g_main_thread_id;

void invoke_on_main(std::function<void()> fn);

// The engine settings and switched-off features of `options` (engine_quirks.cpp).
void apply_web_engine_options(WebKitSettings* settings, const WebEngineOptions& options);

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  void submit(std::function<void()> fn);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done_cv;
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;  // threads not yet past their last task
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<NamedThread> threads_;
};

// Threads made on demand for blocking work, up to a bound, then kept for the
// next. Joined on destruction: every task given here has its own bound.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  void submit(std::function<void()> fn);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<NamedThread> threads_;  // guarded by shared_->mu
  std::size_t max_threads_;
  std::size_t started_ = 0;
};

class WindowImpl final : public Window {
 public:
  WindowImpl(AppImpl& app, const WindowDefinition& def, WebKitWebView* web_view);
  ~WindowImpl() override;

  const std::string& label() const override { return def_.label; }
  App& app() override;

  Status show() override;
  Status hide() override;
  Status close() override;
  Status destroy() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status toggle_maximize() override;
  Status start_dragging() override;
  Status set_always_on_top(bool) override;
  Status set_title(const std::string&) override;
  Status set_position(int x, int y) override;
  Status set_size(int w, int h) override;
  Status maximize() override;

  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_always_on_top() const override;
  Result<std::pair<int, int>> position() const override;
  Result<std::pair<int, int>> size() const override;
  std::string title() const override;

  bool is_mapped() const override { return mapped_.load(); }

  void reload() override;
  GtkWindow* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return web_view_; }

  bool destroyed() const { return destroyed_; }
  const WindowDefinition& definition() const { return def_; }
  std::string page_url() const;
  void load_page();
  // True while the main frame shows the app origin.
  bool on_app_origin() const;
  // True once for each load_page: the app never navigates itself, so a
  // navigation the host did not start is refused.
  bool take_page_load_request() { return std::exchange(page_load_requested_, false); }

 private:
  Status usable() const;
  void connect_signals();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  void focus_changed(bool focused);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_realize(GtkWidget*, gpointer);
  static void on_unrealize(GtkWidget*, gpointer);
  static GdkFilterReturn on_x_event(GdkXEvent*, GdkEvent*, gpointer);

  AppImpl& app_;
  WindowDefinition def_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  bool destroyed_ = false;
  bool page_load_requested_ = false;
  std::atomic<bool> mapped_{false};
  bool iconified_ = false;
  std::optional<bool> page_focus_;  // last focus state sent to the page
  bool keep_above_ = false;
  bool have_geometry_ = false;
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  struct Press {
    bool valid = false;
    guint button = 0;
    guint32 time = 0;
    int root_x = 0, root_y = 0;
  } last_press_;
  mutable std::mutex title_mu_;
  std::string title_;
};

class AppImpl final : public App {
 public:
  AppImpl(AppConfig config, std::vector<std::string> args);
  ~AppImpl() override;

  // App
  const AppConfig& config() const override { return config_; }
  const std::vector<std::string>& args() const override { return args_; }
  Status emit(const std::string& event, Json payload) override;
  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) override;
  void unlisten(ListenerId) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void spawn_task(std::function<void()> fn) override;
  void spawn_blocking(std::function<void()> fn) override;
  Window* window(const std::string& label) override;
  void exit(int code) override;
  void exit_within(std::chrono::milliseconds deadline, int code, std::string why) override;
  std::filesystem::path data_dir() const override;
  std::filesystem::path config_dir() const override;
  std::filesystem::path log_dir() const override;
  void add_route(const std::string& prefix, AssetResolver handler) override;
  GtkApplication* gtk_app() const override { return gtk_app_; }
  WebSandboxStatus web_sandbox() const override { return web_sandbox_; }
  ResourceTable& resources() override { return resources_; }
  void set_remote_launch_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> handler) override;
  void add_open_handler(std::function<void(const std::vector<std::string>&)> handler) override;

  // Wiring from the builder.
  std::vector<std::unique_ptr<Component>> components;
  std::function<void(Window&, PageLoad, const std::string&)> page_load_hook;
  std::function<void(App&)> setup_hook;
  std::function<bool(App&, const InvocationPtr&)> invoke_hook;
  std::function<void(Window&, WindowEvent&)> window_event_hook;
  std::function<void(App&, RunEvent&)> run_hook;

  void set_argv(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
  }
  int run_loop();

  // Called by windows and the web view layer (main thread).
  void dispatch_window_event(WindowImpl& w, WindowEvent& ev);
  void window_destroyed(WindowImpl& w);
  // The X window of `w` was destroyed by another client. With no other
  // window left, no page remains to finish an exit: the components save what
  // they hold and the process ends (true, never returned); otherwise false,
  // and the toolkit tears the window down.
  bool window_destroyed_elsewhere(WindowImpl& w);
  void page_load(WindowImpl& w, PageLoad kind);
  void route(const InvocationPtr& call);
  // Queues fn on the main loop (after `delay`); it runs only while the App lives.
  void post_if_alive(std::function<void()> fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void serve(WebKitURISchemeRequest* request);
  WebKitWebContext* web_context() const { return web_context_; }
  // Hands `bytes` to the page of a window as an ArrayBuffer the shim keeps
  // under the returned token; nullopt when that cannot be done.
  void send_buffer(const std::string& window_label, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                   std::function<void(std::optional<std::uint64_t> token)> done) override;
  void send_buffer_parts(const std::string& window_label, std::function<std::optional<std::vector<BufferPart>>()> make,
                         std::function<void(std::optional<std::uint64_t> token)> done) override;
  // Answers "png" with the image's encoded form once its creator has it.
  void send_encoded_png(const InvocationPtr& call, Image::Encoded encoded);
  void send_rgba_digest(const InvocationPtr& call, std::shared_future<std::string> digest);
  std::string app_origin() const { return config_.scheme + "://localhost"; }

 protected:
  bool manage_erased(std::type_index, std::shared_ptr<void>) override;
  std::shared_ptr<void> state_erased(std::type_index) const override;

 private:
  static void on_startup(GApplication*, gpointer);
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer);
  static void on_open(GApplication*, GFile** files, gint n_files, const gchar* hint, gpointer);
  void notify_open(const std::vector<std::string>& args);
  static gboolean on_signal(gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer);

  void startup();
  void keep_gl_out_of_ui_process();
  void restore_gl_environment();
  void create_web_context();
  void enable_web_sandbox();
  void create_window(const WindowDefinition& def);

  // How the app ends (app_exit.cpp).
  void request_exit(int code);
  void end_loop(int code);
  void check_exit_deadline();
  void start_exit_watch();
  void watch_exit();
  // At start-up: the display's loss and termination signals end the app.
  void watch_display_and_signals();
  void start_signal_watch();
  void watch_signals(int fd);
  // First thing on destruction: no watch, signal note or display handler outlives the App.
  void stop_exit_watches();

 public:
  // The display is gone or holds the loop: components get RunEvent::Exit
  // with without_display (on this thread), then the process ends with their
  // code. Raised once, by the loop or by this. Any thread.
  void end_without_display(int code, const std::string& why);
  // The display connection is lost (Xlib's I/O error handler, which may not
  // return): the exit's saves are made, or, when another thread is making
  // them, waited for; the process then ends with their code.
  [[noreturn]] void end_on_display_loss();
  // A termination signal, on the loop: the first asks for the exit; one that
  // finds the exit waiting on its holder ends it.
  void take_termination_signal();

 private:
  void raise_run_event(RunEvent& ev);
  void note_exit_saved(int code);
  void drain_events();
  void deliver_to_pages(const std::string& name, const Json& payload);
  bool builtin(const std::string& component, const std::string& cmd, const InvocationPtr& call);
  Component* find_component(const std::string& name);

  AppConfig config_;
  std::vector<std::string> args_;
  std::thread::id main_thread_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool web_module_ready_ = false;
  WebSandboxStatus web_sandbox_;
  // Variables set for the UI process alone, with the values they had before.
  std::vector<std::pair<std::string, std::optional<std::string>>> ui_only_environment_;
  std::uint64_t next_buffer_token_ = 1;
  bool primary_ = false;
  bool exiting_ = false;
  bool exit_deadline_armed_ = false;
  std::chrono::milliseconds exit_deadline_{0};
  int exit_deadline_code_ = 0;
  std::string exit_deadline_why_;
  std::chrono::steady_clock::time_point exit_armed_at_;
  // A page's calls renew the deadline, but script alone never keeps a quit
  // for more than this many deadlines (20 s: ten minutes).
  static constexpr int kMaxHeldDeadlines = 30;
  // steady_clock ticks of the last call a page made (route).
  std::atomic<std::chrono::steady_clock::rep> last_page_call_{0};
  // While an exit is pending, the loop beats; a loop stuck for the exit
  // deadline is ended by the exit watch.
  static constexpr std::chrono::milliseconds kLoopBeat{250};
  static constexpr std::chrono::milliseconds kTeardownBound{5000};
  std::chrono::milliseconds loop_beat_interval_ = kLoopBeat;
  std::atomic<std::chrono::steady_clock::rep> loop_beat_{0};
  guint beat_source_ = 0;
  std::atomic<bool> exit_claimed_{false};  // RunEvent::Exit is raised once
  std::atomic<bool> exit_raised_{false};   // and its components are done
  std::atomic<int> final_code_{0};
  std::atomic<std::thread::id> exit_claimant_{};
  // Set with exit_raised_: the exit's saves are done.
  std::mutex exit_saved_mu_;
  std::condition_variable exit_saved_cv_;
  // How long a lost display waits for saves another thread is making.
  static constexpr std::chrono::milliseconds kClaimedSavesBound{30000};
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::optional<NamedThread> exit_watch_;
  // A termination signal is noted off the loop too: a loop that does not
  // take it in time (held by a display that does not answer) is ended.
  static constexpr std::chrono::milliseconds kSignalTakenBound{5000};
  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool signal_taken_ = false;
  bool signal_watch_stop_ = false;
  int signal_pipe_[2] = {-1, -1};
  std::optional<NamedThread> signal_watch_;
  int exit_code_ = 0;
  std::vector<std::unique_ptr<WindowImpl>> windows_;
  ResourceTable resources_;
  std::function<void(const std::vector<std::string>&, const std::string&)> remote_launch_;
  std::vector<std::function<void(const std::vector<std::string>&)>> open_handlers_;

  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex listeners_mu_;
  ListenerId next_listener_ = 1;
  std::map<ListenerId, std::pair<std::string, std::shared_ptr<std::function<void(const Json&)>>>> listeners_;

  std::mutex events_mu_;
  std::deque<std::pair<std::string, Json>> events_;
  bool events_scheduled_ = false;

  std::mutex routes_mu_;
  std::vector<std::pair<std::string, AssetResolver>> routes_;

  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<BlockingPool> blocking_pool_;
  int argc_ = 0;
  char** argv_ = nullptr;
  std::vector<guint> signal_sources_;
  // Cleared on destruction; callbacks posted to the loop check it first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fw::detail
