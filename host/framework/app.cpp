#include "framework/app.h"

#include <chrono>

#include "framework/app_impl.h"
#include "framework/components/log.h"

namespace fw {

namespace detail {

std::thread::id g_main_thread_id;

namespace {

constexpr std::size_t kWorkerThreads = 4;
// Waits are cheap threads; the bound only stops a runaway caller.
constexpr std::size_t kMaxBlockingThreads = 32;

std::shared_ptr<spdlog::logger> log() { return fw::log::logger("fw"); }

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer p) {
  auto* posted = static_cast<Posted*>(p);
  posted->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer p) { delete static_cast<Posted*>(p); }

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

void invoke_on_main(std::function<void()> fn) {
  // g_main_context_invoke would run fn on the calling thread whenever the
  // main context is not acquired; an idle source always lands on the loop.
  if (std::this_thread::get_id() == g_main_thread_id) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

void AppImpl::post_if_alive(std::function<void()> fn, std::chrono::milliseconds delay) {
  std::weak_ptr<bool> alive = alive_;
  auto* posted = new Posted{[alive, fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) fn();
  }};
  if (delay.count() == 0) g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
  else g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted, posted, free_posted);
}

// ---- application ---------------------------------------------------------

AppImpl::AppImpl(AppConfig config, std::vector<std::string> args)
    : config_(std::move(config)), args_(std::move(args)), main_thread_(std::this_thread::get_id()) {
  g_main_thread_id = main_thread_;
  // Before any thread of ours or the toolkit's starts: the environment is changed here.
  if (!config_.web_engine.ui_process_gl) keep_gl_out_of_ui_process();
  const char* id = g_application_id_is_valid(config_.identifier.c_str()) ? config_.identifier.c_str() : nullptr;
  // Command lines (ours and second launches) come through "command-line";
  // "open" only from the desktop asking the running instance over D-Bus.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN |
                                              (id ? 0 : G_APPLICATION_NON_UNIQUE));
  gtk_app_ = gtk_application_new(id, flags);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(gtk_app_, "open", G_CALLBACK(on_open), this);
  pool_ = std::make_unique<WorkerPool>(kWorkerThreads);
  blocking_pool_ = std::make_unique<BlockingPool>(kMaxBlockingThreads);

  // The page fetches image pixels as an ArrayBuffer instead of a JSON array.
  add_route(kResourceRoute, [this](const std::string& path) -> std::optional<AssetResponse> {
    const std::string id_text = path.substr(std::string("/").size() + std::string(kResourceRoute).size() + 1);
    if (id_text.empty() || id_text.find_first_not_of("0123456789") != std::string::npos || id_text.size() > 19) {
      return std::nullopt;
    }
    auto image = resources_.get<Image>(std::stoull(id_text));
    if (!image) return std::nullopt;
    AssetResponse r;
    r.mime = "application/octet-stream";
    r.body.assign(reinterpret_cast<const char*>(image->rgba.data()), image->rgba.size());
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  });
}

AppImpl::~AppImpl() {
  stop_exit_watches();
  *alive_ = false;
  pool_.reset();
  blocking_pool_.reset();
  windows_.clear();  // each disconnects its handlers before destroying its widget
  if (web_context_) g_object_unref(web_context_);
  g_object_unref(gtk_app_);
}

bool AppImpl::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void AppImpl::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

void AppImpl::spawn_task(std::function<void()> fn) { pool_->submit(std::move(fn)); }

void AppImpl::spawn_blocking(std::function<void()> fn) { blocking_pool_->submit(std::move(fn)); }

Window* AppImpl::window(const std::string& label) {
  for (auto& w : windows_) {
    if (w->label() == label && !w->destroyed()) return w.get();
  }
  return nullptr;
}

std::filesystem::path AppImpl::data_dir() const { return default_data_dir(config_.identifier); }
std::filesystem::path AppImpl::config_dir() const { return default_config_dir(config_.identifier); }
std::filesystem::path AppImpl::log_dir() const { return default_log_dir(config_.identifier); }

void AppImpl::add_route(const std::string& prefix, AssetResolver handler) {
  std::lock_guard lock(routes_mu_);
  routes_.emplace_back(prefix, std::move(handler));
}

void AppImpl::set_remote_launch_handler(
    std::function<void(const std::vector<std::string>&, const std::string&)> handler) {
  remote_launch_ = std::move(handler);
}

void AppImpl::add_open_handler(std::function<void(const std::vector<std::string>&)> handler) {
  open_handlers_.push_back(std::move(handler));
}

void AppImpl::notify_open(const std::vector<std::string>& args) {
  for (const auto& handler : open_handlers_) {
    try {
      handler(args);
    } catch (const std::exception& e) {
      log()->error("open handler failed: {}", e.what());
    }
  }
}

bool AppImpl::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(state_mu_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppImpl::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// ---- events --------------------------------------------------------------

Status AppImpl::emit(const std::string& event, Json payload) {
  if (!valid_event_name(event)) return "invalid event name `" + event + "`";
  bool schedule = false;
  {
    std::lock_guard lock(events_mu_);
    events_.emplace_back(event, std::move(payload));
    schedule = !events_scheduled_;
    events_scheduled_ = true;
  }
  if (schedule) {
    // Always queued, also on the main thread: emit never re-enters listeners.
    post_if_alive([this] { drain_events(); });
  }
  return ok_status();
}

ListenerId AppImpl::listen(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(listeners_mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::make_shared<std::function<void(const Json&)>>(std::move(handler))));
  return id;
}

void AppImpl::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(id);
}

void AppImpl::drain_events() {
  std::deque<std::pair<std::string, Json>> batch;
  {
    std::lock_guard lock(events_mu_);
    batch.swap(events_);
    events_scheduled_ = false;
  }
  for (auto& [name, payload] : batch) {
    std::vector<std::shared_ptr<std::function<void(const Json&)>>> targets;
    {
      std::lock_guard lock(listeners_mu_);
      for (auto& [id, entry] : listeners_) {
        if (entry.first == name) targets.push_back(entry.second);
      }
    }
    for (auto& fn : targets) {
      try {
        (*fn)(payload);
      } catch (const std::exception& e) {
        log()->error("listener of {} failed: {}", name, e.what());
      }
    }
    deliver_to_pages(name, payload);
  }
}

// ---- run and window events -----------------------------------------------

void AppImpl::raise_run_event(RunEvent& ev) {
  for (auto& c : components) {
    try {
      c->on_run_event(*this, ev);
    } catch (const std::exception& e) {
      log()->error("component {} failed on a run event: {}", c->name(), e.what());
    }
  }
  if (run_hook) run_hook(*this, ev);
}

void AppImpl::dispatch_window_event(WindowImpl& w, WindowEvent& ev) {
  for (auto& c : components) {
    try {
      c->on_window_event(*this, w, ev);
    } catch (const std::exception& e) {
      log()->error("component {} failed on a window event: {}", c->name(), e.what());
    }
  }
  if (window_event_hook) window_event_hook(w, ev);
}

// ---- start-up and run ----------------------------------------------------

void AppImpl::on_startup(GApplication*, gpointer p) { static_cast<AppImpl*>(p)->startup(); }

void AppImpl::startup() {
  primary_ = true;
  // Windows come and go (hidden start, recreated views); the application
  // stays until an exit request is let through.
  g_application_hold(G_APPLICATION(gtk_app_));
  watch_display_and_signals();

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  auto on_quit = +[](GSimpleAction*, GVariant*, gpointer p) { static_cast<AppImpl*>(p)->request_exit(0); };
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), this);
  g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(quit));
  g_object_unref(quit);

  for (auto& c : components) {
    try {
      c->setup(*this);
    } catch (const std::exception& e) {
      log()->error("component {} failed to set up: {}", c->name(), e.what());
    }
  }

  create_web_context();
  for (const auto& def : config_.windows) {
    if (def.create) create_window(def);
  }
  for (auto& w : windows_) {
    for (auto& c : components) {
      try {
        c->on_window_created(*this, *w);
      } catch (const std::exception& e) {
        log()->error("component {} failed on window {}: {}", c->name(), w->label(), e.what());
      }
    }
  }
  if (setup_hook) setup_hook(*this);
  for (auto& w : windows_) {
    if (!w->destroyed()) w->load_page();
  }

  post_if_alive([this] {
    RunEvent ready{RunEvent::Kind::Ready};
    raise_run_event(ready);
  });
}

int AppImpl::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer p) {
  auto* self = static_cast<AppImpl*>(p);
  if (!g_application_command_line_get_is_remote(cmdline)) return 0;  // our own launch: nothing more to do
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  log()->debug("second launch handed over ({} arguments)", args.size());
  if (self->remote_launch_) {
    try {
      self->remote_launch_(args, cwd ? cwd : "");
    } catch (const std::exception& e) {
      log()->error("remote launch handler failed: {}", e.what());
    }
  }
  return 0;
}

void AppImpl::on_open(GApplication*, GFile** files, gint n_files, const gchar*, gpointer p) {
  std::vector<std::string> uris;
  for (gint i = 0; i < n_files; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  log()->debug("asked to open {} URIs", uris.size());
  static_cast<AppImpl*>(p)->notify_open(uris);
}

int AppImpl::run_loop() {
  int status = g_application_run(G_APPLICATION(gtk_app_), argc_, argv_);
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  return primary_ ? exit_code_ : status;
}

}  // namespace detail

// ---- public entry points -------------------------------------------------

std::filesystem::path default_data_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_data_dir()) / identifier;
}

std::filesystem::path default_config_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_config_dir()) / identifier;
}

std::filesystem::path default_log_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_state_dir()) / identifier / "logs";
}

struct AppBuilder::Impl {
  std::vector<std::unique_ptr<Component>> components;
  std::function<void(Window&, PageLoad, const std::string&)> on_page_load;
  std::function<void(App&)> setup;
  std::function<bool(App&, const InvocationPtr&)> invoke_handler;
  std::function<void(Window&, WindowEvent&)> on_window_event;
};

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::component(std::unique_ptr<Component> c) {
  impl_->components.push_back(std::move(c));
  return *this;
}
AppBuilder& AppBuilder::on_page_load(std::function<void(Window&, PageLoad, const std::string&)> fn) {
  impl_->on_page_load = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<void(App&)> fn) {
  impl_->setup = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::function<bool(App&, const InvocationPtr&)> fn) {
  impl_->invoke_handler = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(std::function<void(Window&, WindowEvent&)> fn) {
  impl_->on_window_event = std::move(fn);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppConfig config, int argc, char** argv) {
  using R = Result<std::unique_ptr<App>>;
  if (config.scheme.empty()) return R::fail("the app scheme is empty");
  if (config.identifier.empty()) return R::fail("the application identifier is empty");
  for (const auto& w : config.windows) {
    if (!w.icon_rgba.empty() && (w.icon_width <= 0 || w.icon_height <= 0 ||
                                 w.icon_rgba.size() != static_cast<std::size_t>(w.icon_width) * w.icon_height * 4)) {
      return R::fail("window " + w.label + ": icon data does not match its size");
    }
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  auto app = std::make_unique<detail::AppImpl>(std::move(config), std::move(args));
  app->components = std::move(impl_->components);
  app->page_load_hook = std::move(impl_->on_page_load);
  app->setup_hook = std::move(impl_->setup);
  app->invoke_hook = std::move(impl_->invoke_handler);
  app->window_event_hook = std::move(impl_->on_window_event);
  app->set_argv(argc, argv);
  return R(std::unique_ptr<App>(std::move(app)));
}

int run(App& app, std::function<void(App&, RunEvent&)> on_run_event) {
  auto& impl = static_cast<detail::AppImpl&>(app);
  impl.run_hook = std::move(on_run_event);
  return impl.run_loop();
}

}  // namespace fw
