/*
 * Wraps one GTK window with its web view, turns toolkit signals into window events for the
 * application and offers the operations that commands call. The constructor applies the
 * definition, connects the signals and only then shows the window, while load_page() fetches the
 * page separately. Signal handlers keep fields such as iconified_, keep_above_ and the last
 * geometry up to date, and later queries and comparisons read them. Operations and queries that
 * touch GTK first pass usable(), which demands the main thread and a window not yet destroyed.
 * Once destroyed_ is set, the widget pointers must not be used again.
 */
#include "framework/app_impl.h"
#include "framework/components/log.h"
#include "framework/x11.h"

namespace fw::detail {
namespace {

std::shared_ptr<spdlog::logger> log() { return fw::log::logger("fw"); }

// The pixbuf uses the memory it is given without copying it, so it gets its own copy and a
// callback that frees it. Rows are w * 4 bytes without padding: a 32 by 32 icon has rows of 128
// bytes and needs 4096 bytes in rgba.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int w, int h) {
  auto* copy = static_cast<guchar*>(g_memdup2(rgba.data(), rgba.size()));
  return gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

}  // namespace

WindowImpl::WindowImpl(AppImpl& app, const WindowDefinition& def, WebKitWebView* web_view)
    : app_(app), def_(def), web_view_(web_view), title_(def.title) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Ties the window to the GtkApplication, which keeps running as long as it has windows.
  gtk_application_add_window(app_.gtk_app(), window_);
  gtk_window_set_title(window_, def_.title.c_str());
  gtk_window_set_decorated(window_, def_.decorations);
  if (!def_.decorations && def_.shadow) {
    // X11 windows get no shadow of their own; GTK draws one as client-side
    // decoration, which an empty title bar turns on for a frameless window.
    // With a compositor the shadow fills a transparent margin; without one
    // GTK draws a plain edge instead.
    gtk_window_set_decorated(window_, TRUE);
    // GTK expects a custom title bar before the window is realized, so this cannot wait until the
    // window is shown.
    gtk_window_set_titlebar(window_, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  }
  gtk_window_set_resizable(window_, def_.resizable);
  gtk_window_set_default_size(window_, def_.width, def_.height);
  // One positive limit is enough to set the hints; the other is then passed as it is.
  if (def_.min_width > 0 || def_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = def_.min_width;
    hints.min_height = def_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!def_.focus) gtk_window_set_focus_on_map(window_, FALSE);
  gtk_window_set_skip_taskbar_hint(window_, def_.skip_taskbar);
  // Holds the requested value until on_state() hears from the window manager.
  keep_above_ = def_.always_on_top;
  gtk_window_set_keep_above(window_, keep_above_);
  if (!def_.icon_rgba.empty()) {
    GdkPixbuf* icon = pixbuf_from_rgba(def_.icon_rgba, def_.icon_width, def_.icon_height);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  if (def_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // The visual must be set before the window is realized. Without an alpha-capable visual the
    // default one stays. The window and the web view each paint a background of their own, so both
    // have to be made clear.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  connect_signals();
  // Comes last, so the first realize, map and configure events already find their handlers
  // connected.
  if (def_.visible) gtk_widget_show(GTK_WIDGET(window_));
}

// If the toolkit has already destroyed the window, nothing is left to do. Otherwise the handlers
// are disconnected before the widget goes, so no Destroyed event is sent from an object being torn
// down. That also silences on_unrealize(), which is why the X filter is removed by hand.
WindowImpl::~WindowImpl() {
  if (!destroyed_ && window_) {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_remove_filter(gdk, on_x_event, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

App& WindowImpl::app() { return app_; }

// Each handler gets this as its data, which lets the destructor disconnect them with one call per
// widget.
void WindowImpl::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "unrealize", G_CALLBACK(on_unrealize), this);
  // The web view gets the presses; start_dragging needs the last one.
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(on_button_press), this);
}

// GTK may only be used from the main thread, and after destruction window_ points to a dead
// widget. The failure comes back as a message instead of an exception.
Status WindowImpl::usable() const {
  if (!app_.on_main_thread()) return std::string("window operations must run on the main thread");
  if (destroyed_) return "window " + def_.label + " is destroyed";
  return ok_status();
}

// Leading slashes are dropped so that exactly one follows the origin: "//index.html" becomes
// "/index.html", and an empty url becomes "/".
std::string WindowImpl::page_url() const {
  std::string path = def_.url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return app_.app_origin() + "/" + path;
}

void WindowImpl::load_page() {
  if (destroyed_) return;
  // Must be set before the load starts: the policy handler lets a navigation through only if the
  // host asked for it.
  page_load_requested_ = true;
  webkit_web_view_load_uri(web_view_, page_url().c_str());
}

// Accepts the origin alone or followed by a slash, so a longer host name with the same beginning
// does not match. It is false until the view has an address.
bool WindowImpl::on_app_origin() const {
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (!uri) return false;
  const std::string origin = app_.app_origin();
  std::string u(uri);
  return u.size() >= origin.size() && u.compare(0, origin.size(), origin) == 0 &&
         (u.size() == origin.size() || u[origin.size()] == '/');
}

// ---- signals -------------------------------------------------------------

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<WindowImpl*>(p);
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  self->app_.dispatch_window_event(*self, ev);
  // TRUE keeps GTK from destroying the window, which it does by default after this signal.
  return ev.prevented ? TRUE : FALSE;
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<WindowImpl*>(p)->focus_changed(true);
  return FALSE;
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<WindowImpl*>(p)->focus_changed(false);
  return FALSE;
}

// The application's listeners hear each focus event, repeated or not. page_focus_ is empty at
// first, so the first event always reaches the page.
void WindowImpl::focus_changed(bool focused) {
  WindowEvent ev{WindowEvent::Kind::Focused};
  ev.focused = focused;
  app_.dispatch_window_event(*this, ev);
  // The page hears changes only: window managers repeat focus events.
  if (page_focus_ && *page_focus_ == focused) return;
  page_focus_ = focused;
  app_.emit(focus_event_name(def_.label), Json{{"focused", focused}});
}

// One configure event can mean a move, a resize, both or neither, so the values are compared with
// the last ones. Going from 100,100 at 800x600 to 140,100 at 800x600 sends Moved only. The first
// event counts as both.
gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* self = static_cast<WindowImpl*>(p);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(self->window_, &x, &y);
  gtk_window_get_size(self->window_, &w, &h);
  const bool first = !self->have_geometry_;
  const bool moved = first || x != self->last_x_ || y != self->last_y_;
  const bool resized = first || w != self->last_w_ || h != self->last_h_;
  // Stored before the events go out, so a listener that moves or resizes the window is compared
  // with the new values.
  self->have_geometry_ = true;
  self->last_x_ = x, self->last_y_ = y, self->last_w_ = w, self->last_h_ = h;
  if (moved) {
    WindowEvent ev{WindowEvent::Kind::Moved};
    ev.x = x, ev.y = y;
    self->app_.dispatch_window_event(*self, ev);
  }
  if (resized) {
    WindowEvent ev{WindowEvent::Kind::Resized};
    ev.width = w, ev.height = h;
    self->app_.dispatch_window_event(*self, ev);
  }
  return FALSE;
}

gboolean WindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
  auto* self = static_cast<WindowImpl*>(p);
  self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Read only when this bit has changed, so an unrelated state event does not overwrite a request
  // the window manager has yet to confirm.
  if (event->changed_mask & GDK_WINDOW_STATE_ABOVE) {
    self->keep_above_ = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  return FALSE;
}

gboolean WindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<WindowImpl*>(p)->mapped_ = true;
  return FALSE;
}

gboolean WindowImpl::on_unmap(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<WindowImpl*>(p)->mapped_ = false;
  return FALSE;
}

gboolean WindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer p) {
  auto* self = static_cast<WindowImpl*>(p);
  // GDK reports double and triple clicks as extra events of other types, and these are not
  // recorded. Positions are relative to the screen, as a window drag needs them. Returning FALSE
  // lets the click go on to the page.
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_ = {true, event->button, event->time, static_cast<int>(event->x_root),
                         static_cast<int>(event->y_root)};
  }
  return FALSE;
}

void WindowImpl::on_realize(GtkWidget* widget, gpointer p) {
  // GDK finds a filter by function and data together, so removal must pass the same pair.
  gdk_window_add_filter(gtk_widget_get_window(widget), on_x_event, p);
}

// The filter lives exactly as long as the X window it watches.
void WindowImpl::on_unrealize(GtkWidget* widget, gpointer p) {
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_remove_filter(gdk, on_x_event, p);
}

// Another client destroying the window (xdotool windowclose) would leave the
// toolkit tearing down a widget whose window is gone, with criticals and X
// errors on the way: the app is told first, before the toolkit sees it.
GdkFilterReturn WindowImpl::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer p) {
  auto* self = static_cast<WindowImpl*>(p);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != DestroyNotify || self->destroyed_) return GDK_FILTER_CONTINUE;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
  // Notices about other X windows can pass through here too, so the id must be this window's own.
  if (gdk == nullptr || event->xdestroywindow.window != GDK_WINDOW_XID(gdk)) return GDK_FILTER_CONTINUE;
  // If the application has dealt with the loss, the event is withheld from GDK.
  return self->app_.window_destroyed_elsewhere(*self) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

// GTK can emit this signal more than once for a widget, so later calls return early. The flag is
// set before the event goes out, so a listener calling back into this window gets an error from
// usable(). window_destroyed() comes last, and self is not used after it.
void WindowImpl::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<WindowImpl*>(p);
  if (self->destroyed_) return;
  self->destroyed_ = true;
  self->mapped_ = false;
  WindowEvent ev{WindowEvent::Kind::Destroyed};
  self->app_.dispatch_window_event(*self, ev);
  self->app_.window_destroyed(*self);
}

// ---- operations ----------------------------------------------------------

Status WindowImpl::show() {
  if (auto live = usable(); !live) return live;
  gtk_widget_show(GTK_WIDGET(window_));
  return ok_status();
}

Status WindowImpl::hide() {
  if (auto live = usable(); !live) return live;
  gtk_widget_hide(GTK_WIDGET(window_));
  return ok_status();
}

// gtk_widget_destroy() sends no delete-event, so the listeners are asked here just as on_delete()
// asks them. destroyed_ is tested again because a listener may have destroyed the window itself.
Status WindowImpl::close() {
  if (auto live = usable(); !live) return live;
  WindowEvent ev{WindowEvent::Kind::CloseRequested};
  app_.dispatch_window_event(*this, ev);
  if (!ev.prevented && !destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
  return ok_status();
}

// Nobody can prevent this one: CloseRequested is not sent. on_destroy() runs inside the call, so
// the Destroyed event has gone out by the time it returns.
Status WindowImpl::destroy() {
  if (auto live = usable(); !live) return live;
  gtk_widget_destroy(GTK_WIDGET(window_));
  return ok_status();
}

Status WindowImpl::set_focus() {
  if (auto live = usable(); !live) return live;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // Present with the X server's time so the window manager's focus-stealing
  // prevention accepts the request.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present_with_time(window_, gdk_x11_get_server_time(gdk));
  } else {
    gtk_window_present(window_);
  }
  return ok_status();
}

Status WindowImpl::unminimize() {
  if (auto live = usable(); !live) return live;
  gtk_window_deiconify(window_);
  return ok_status();
}

// Only a request to the window manager; is_minimized() changes once on_state() receives the new
// state.
Status WindowImpl::minimize() {
  if (auto live = usable(); !live) return live;
  gtk_window_iconify(window_);
  return ok_status();
}

Status WindowImpl::toggle_maximize() {
  if (auto live = usable(); !live) return live;
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
  return ok_status();
}

Status WindowImpl::maximize() {
  if (auto live = usable(); !live) return live;
  gtk_window_maximize(window_);
  return ok_status();
}

// The command arrives from the page after the click has been handled, so the recorded press is
// replayed: the window manager needs its button, position and time to take over the drag.
Status WindowImpl::start_dragging() {
  if (auto live = usable(); !live) return live;
  if (!last_press_.valid) return std::string("no mouse button press to start dragging from");
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.root_x, last_press_.root_y,
                             last_press_.time);
  return ok_status();
}

Status WindowImpl::set_always_on_top(bool on) {
  if (auto live = usable(); !live) return live;
  // Written at once, so is_always_on_top() gives the new value before the window manager has
  // answered.
  keep_above_ = on;
  gtk_window_set_keep_above(window_, on);
  return ok_status();
}

Status WindowImpl::set_title(const std::string& title) {
  if (auto live = usable(); !live) return live;
  gtk_window_set_title(window_, title.c_str());
  // Guards only the stored copy, which title() may read from another thread.
  std::lock_guard lock(title_mu_);
  title_ = title;
  return ok_status();
}

Status WindowImpl::set_position(int x, int y) {
  if (auto live = usable(); !live) return live;
  gtk_window_move(window_, x, y);
  return ok_status();
}

Status WindowImpl::set_size(int w, int h) {
  if (auto live = usable(); !live) return live;
  gtk_window_resize(window_, w, h);
  return ok_status();
}

// Tells whether the window was shown, not whether it can be seen: a minimized window still counts
// as visible.
Result<bool> WindowImpl::is_visible() const {
  if (auto live = usable(); !live) return Result<bool>::fail(live.error());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

// Answers from the state recorded by on_state().
Result<bool> WindowImpl::is_minimized() const {
  if (auto live = usable(); !live) return Result<bool>::fail(live.error());
  return iconified_;
}

Result<bool> WindowImpl::is_maximized() const {
  if (auto live = usable(); !live) return Result<bool>::fail(live.error());
  return static_cast<bool>(gtk_window_is_maximized(window_));
}

Result<bool> WindowImpl::is_focused() const {
  if (auto live = usable(); !live) return Result<bool>::fail(live.error());
  return static_cast<bool>(gtk_window_has_toplevel_focus(window_));
}

Result<bool> WindowImpl::is_always_on_top() const {
  if (auto live = usable(); !live) return Result<bool>::fail(live.error());
  return keep_above_;
}

Result<std::pair<int, int>> WindowImpl::position() const {
  using R = Result<std::pair<int, int>>;
  if (auto live = usable(); !live) return R::fail(live.error());
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return R({x, y});
}

Result<std::pair<int, int>> WindowImpl::size() const {
  using R = Result<std::pair<int, int>>;
  if (auto live = usable(); !live) return R::fail(live.error());
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return R({w, h});
}

// Needs neither the main thread nor a live window, because it reads the stored copy and not the
// widget.
std::string WindowImpl::title() const {
  std::lock_guard lock(title_mu_);
  return title_;
}

// Off the main thread this posts itself there instead of failing as the operations above do.
// destroyed_ is read only after that hop.
void WindowImpl::reload() {
  if (!app_.on_main_thread()) {
    app_.run_on_main([this] { reload(); });
    return;
  }
  if (destroyed_) return;
  log()->info("reloading window {}", def_.label);
  load_page();
}

}  // namespace fw::detail
