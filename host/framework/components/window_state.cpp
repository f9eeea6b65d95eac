/*
 * Keeps the geometry and flags of windows across runs: load reads them from a JSON file into
 * records_ at setup, on_window_created applies them, and save_all gathers the present state and
 * hands it to write. Toolkit calls go through options_.ops, for which a GTK version is supplied.
 * current updates last_seen_ and normal_ on move and resize events, and the save at exit relies on
 * them because it does not ask the display for positions. setup must come before a save, and only
 * labels added by on_window_created are saved.
 */
#include "framework/components/window_state.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <climits>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/components/log.h"

namespace fw {
namespace {

// Bounds the values taken from the file, so that a sum such as x + width, at most 200000, stays
// far inside int.
constexpr int kMaxDimension = 100000;

// Shared area in pixels, 0 when the rectangles are apart or only touch. It is computed in long
// long because 100000 * 100000 does not fit a 32-bit int.
long long overlap(const Rect& a, const Rect& b) {
  const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return (w > 0 && h > 0) ? w * h : 0;
}

bool inside(const Rect& r, const Rect& area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

// Squared distance from the centre of r to the nearest point of area, 0 when the centre lies in
// it. A 100x100 window at (2000, 0) has its centre at (2050, 50); for a 1000x1000 area at the
// origin the nearest point is (1000, 50), so the result is 1050 * 1050. Only the order of
// distances matters, so no root is taken.
long long distance_sq(const Rect& r, const Rect& area) {
  const long long cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  const long long nx = std::clamp<long long>(cx, area.x, area.x + area.width);
  const long long ny = std::clamp<long long>(cy, area.y, area.y + area.height);
  return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny);
}

// The keys must stay in step with from_json, which needs all eight of them.
Json to_json(const WindowSnapshot& s) {
  return Json{{"width", s.width},
              {"height", s.height},
              {"x", s.x},
              {"y", s.y},
              {"maximized", s.maximized},
              {"visible", s.visible},
              {"decorated", s.decorated},
              {"fullscreen", s.fullscreen}};
}

// All or nothing: one key that is absent, of the wrong type or out of range drops the whole
// record, so no half-filled snapshot reaches a window.
std::optional<WindowSnapshot> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto integer = [&](const char* key, int lo, int hi) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // Read wide and checked before the cast, so 5000000000 is refused and not truncated to some
    // valid int.
    const auto v = it->get<long long>();
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<int>(v);
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto w = integer("width", 1, kMaxDimension), h = integer("height", 1, kMaxDimension);
  auto x = integer("x", -kMaxDimension, kMaxDimension), y = integer("y", -kMaxDimension, kMaxDimension);
  auto max = flag("maximized"), vis = flag("visible"), dec = flag("decorated"), full = flag("fullscreen");
  if (!w || !h || !x || !y || !max || !vis || !dec || !full) return std::nullopt;
  // Positional, in the field order of WindowSnapshot: x and y come before width and height, so
  // reordering the struct would mix them up.
  return WindowSnapshot{*x, *y, *w, *h, *max, *vis, *dec, *full};
}

}  // namespace

// The table sets the order of the names, and bits outside it are ignored: 5 gives "SIZE |
// MAXIMIZED" and 0 gives an empty string.
std::string state_flag_names(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const char*> kNames[] = {
      {kStateSize, "SIZE"},       {kStatePosition, "POSITION"},       {kStateMaximized, "MAXIMIZED"},
      {kStateVisible, "VISIBLE"}, {kStateDecorations, "DECORATIONS"}, {kStateFullscreen, "FULLSCREEN"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

Rect clamp_to_monitors(Rect r, const std::vector<Rect>& work_areas) {
  if (work_areas.empty()) return r;
  for (const auto& area : work_areas)
    if (inside(r, area)) return r;
  // Stays null when no area overlaps r. The comparison below is strict, so on a tie the earlier
  // area wins, which is the primary monitor with the order work_areas keeps.
  const Rect* best = nullptr;
  long long best_overlap = 0;
  for (const auto& area : work_areas) {
    if (auto o = overlap(r, area); o > best_overlap) best_overlap = o, best = &area;
  }
  if (!best) {
    long long best_distance = LLONG_MAX;
    for (const auto& area : work_areas)
      if (auto d = distance_sq(r, area); d < best_distance) best_distance = d, best = &area;
  }
  // The size must shrink before the position is clamped: otherwise the upper limit could fall
  // below the lower one, which std::clamp does not allow. For 800x600 at (1900, 100) and a
  // 1920x1080 area at the origin, x is limited to 0..1120 and becomes 1120, while y stays 100.
  r.width = std::min(r.width, best->width);
  r.height = std::min(r.height, best->height);
  r.x = std::clamp(r.x, best->x, best->x + best->width - r.width);
  r.y = std::clamp(r.y, best->y, best->y + best->height - r.height);
  return r;
}

// ---- GTK -------------------------------------------------------------------

namespace {

class GtkWindowStateOps : public WindowStateOps {
 public:
  Result<WindowSnapshot> read(Window& window) override {
    auto s = read_known(window);
    // The root origin of the frame: a round trip to the X server.
    if (s) gtk_window_get_position(window.gtk_window(), &s.value().x, &s.value().y);
    return s;
  }
  // Leaves x and y at 0; read adds them from the display, and current takes them from last_seen_
  // when the display must not be asked.
  Result<WindowSnapshot> read_known(Window& window) override {
    GtkWindow* w = window.gtk_window();
    if (!w) return Result<WindowSnapshot>::fail("Window " + window.label() + " has no toolkit window");
    WindowSnapshot s;
    gtk_window_get_size(w, &s.width, &s.height);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A widget that is not realized has no GdkWindow yet and counts as not fullscreen.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    s.maximized = gtk_window_is_maximized(w);
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
    s.decorated = gtk_window_get_decorated(w);
    return s;
  }
  Status set_size(Window& window, int width, int height) override {
    return with(window, [&](GtkWindow* w) { gtk_window_resize(w, width, height); });
  }
  Status set_position(Window& window, int x, int y) override {
    return with(window, [&](GtkWindow* w) { gtk_window_move(w, x, y); });
  }
  Status set_maximized(Window& window, bool on) override {
    return with(window, [&](GtkWindow* w) { on ? gtk_window_maximize(w) : gtk_window_unmaximize(w); });
  }
  Status set_fullscreen(Window& window, bool on) override {
    return with(window, [&](GtkWindow* w) { on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); });
  }
  Status set_decorated(Window& window, bool on) override {
    return with(window, [&](GtkWindow* w) { gtk_window_set_decorated(w, on); });
  }
  // Through the framework, which keeps its mapped-state mirror.
  Status set_visible(Window& window, bool on) override { return on ? window.show() : window.hide(); }

  std::vector<Rect> work_areas() override {
    std::vector<Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    // An empty list makes clamp_to_monitors return the rectangle unchanged.
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* m) {
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      out.push_back({r.x, r.y, r.width, r.height});
    };
    // The primary goes first so that it wins ties, and the loop skips it so that it is not listed
    // twice. Some displays name no primary, and then the loop adds every monitor.
    if (primary) add(primary);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m && m != primary) add(m);
    }
    return out;
  }

 private:
  // The setters share this check for a null GtkWindow. f runs before with returns, so lambdas may
  // capture their arguments by reference. Success means that the request was made, not that the
  // window manager has carried it out.
  template <class F>
  static Status with(Window& window, F&& f) {
    GtkWindow* w = window.gtk_window();
    if (!w) return "Window " + window.label() + " has no toolkit window";
    f(w);
    return ok_status();
  }
};

}  // namespace

std::unique_ptr<WindowStateOps> make_gtk_window_state_ops() { return std::make_unique<GtkWindowStateOps>(); }

// ---- component -------------------------------------------------------------

WindowState::WindowState(WindowStateOptions options) : options_(std::move(options)) {
  // The handlers capture this, so the component must stay at its address for as long as they can
  // be called.
  set_commands(make_commands());
  // From here on ops is not null, and the other methods use it without a check.
  if (!options_.ops) options_.ops = make_gtk_window_state_ops();
}

WindowState::~WindowState() = default;

// Before setup there is no configuration directory to ask for, and the bare filename is relative
// to the working directory.
std::filesystem::path WindowState::path() const {
  return app_ ? app_->config_dir() / options_.filename : std::filesystem::path(options_.filename);
}

bool WindowState::excluded(const std::string& label) const {
  return std::find(options_.denylist.begin(), options_.denylist.end(), label) != options_.denylist.end();
}

std::optional<WindowSnapshot> WindowState::saved(const std::string& label) const {
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void WindowState::setup(App& app) {
  // Must be set before load, which finds the file through path().
  app_ = &app;
  load();
}

void WindowState::load() {
  records_.clear();
  gchar* data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path().c_str(), &data, &len, nullptr)) return;  // first start
  auto parsed = parse_json(std::string_view(data, len));
  g_free(data);
  // A failed parse becomes a null Json, so the one is_object test below covers both broken text
  // and a wrong top-level type.
  const Json j = parsed ? std::move(parsed.value()) : Json();
  if (!j.is_object()) {
    log::logger("fw")->warn("Ignoring unreadable window state file {}", path().string());
    return;
  }
  for (const auto& [label, value] : j.items()) {
    // A bad entry costs only its own window; the others still load.
    if (auto s = from_json(value)) records_[label] = *s;
    else log::logger("fw")->warn("Ignoring malformed window state of {}", label);
  }
}

Status WindowState::write() {
  Json j = Json::object();
  // Writes all records, including those of windows not opened in this run, so their saved state
  // survives. The map's fixed order makes equal state give equal text, which the comparison with
  // last_written_ needs.
  for (const auto& [label, s] : records_) j[label] = to_json(s);
  const std::string text = j.dump(2);
  const auto file = path();
  // Every toggle hide saves; most of them change nothing.
  if (text == last_written_ && std::filesystem::exists(file)) return ok_status();
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0)
    return "Failed to create " + file.parent_path().string();
  GError* err = nullptr;
  // With this flag a crash during the write leaves either the old file or the new one, not a
  // mixture. Mode 0600 keeps the file to its owner.
  if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
    std::string msg = "Failed to write window state: " + std::string(err->message);
    g_error_free(err);
    return msg;
  }
  // Set only after success, so a failed write is tried again at the next save. load does not set
  // it, so the first save of a run writes the file.
  last_written_ = text;
  return ok_status();
}

// Reads the window and, on success, updates last_seen_ and normal_; some callers want only that
// effect. A failure leaves both maps as they were.
Result<WindowSnapshot> WindowState::current(Window& window, bool ask_display) {
  const std::string& label = window.label();
  auto snap = ask_display ? options_.ops->read(window) : options_.ops->read_known(window);
  if (!snap) return snap;
  auto& s = snap.value();
  if (!ask_display) {
    const auto seen = last_seen_.find(label);
    if (seen == last_seen_.end()) return Result<WindowSnapshot>::fail("The position of " + label + " was never seen");
    s.x = seen->second.x, s.y = seen->second.y;
  }
  // A window of 800x600 maximized to 1920x1080 is reported as maximized with 800x600, so
  // unmaximizing after a restore has a sensible size to return to. With no normal geometry on
  // record the values read are kept.
  if (s.maximized || s.fullscreen) {
    // Keep the geometry to come back to, not the screen-filling one.
    if (auto it = normal_.find(label); it != normal_.end())
      s.x = it->second.x, s.y = it->second.y, s.width = it->second.width, s.height = it->second.height;
  } else {
    normal_[label] = {s.x, s.y, s.width, s.height};
  }
  // Stored after the replacement above, so the position used at exit is the normal one for a
  // maximized window too.
  last_seen_[label] = s;
  return snap;
}

Status WindowState::save_window_state(std::uint32_t flags) { return save_all(flags, true); }

// If an open window cannot be read, the save ends before write and the file stays as it was,
// though records_ may already hold new values for labels handled earlier.
Status WindowState::save_all(std::uint32_t flags, bool ask_display) {
  if (!app_) return std::string("The window-state component is not set up");
  if (!app_->on_main_thread()) return std::string("Window state can only be saved on the main thread");
  for (const auto& label : windows_) {
    WindowSnapshot now;
    if (Window* w = app_->window(label)) {
      auto snap = current(*w, ask_display);
      if (!snap) return snap.error();
      now = snap.value();
    } else if (auto it = last_seen_.find(label); it != last_seen_.end()) {
      // The window is closed, so its last reading stands in for it.
      now = it->second;
    } else {
      continue;
    }
    // A new label takes every field whatever the flags say, as there is no older value to keep. An
    // existing record changes only in the selected fields: with flags 3, size and position are
    // updated and the rest stays.
    auto [it, fresh] = records_.try_emplace(label, now);
    WindowSnapshot& rec = it->second;
    if (fresh) continue;
    if (flags & kStateSize) rec.width = now.width, rec.height = now.height;
    if (flags & kStatePosition) rec.x = now.x, rec.y = now.y;
    if (flags & kStateMaximized) rec.maximized = now.maximized;
    if (flags & kStateVisible) rec.visible = now.visible;
    if (flags & kStateDecorations) rec.decorated = now.decorated;
    if (flags & kStateFullscreen) rec.fullscreen = now.fullscreen;
  }
  return write();
}

// The steps run in a fixed order: leave special modes, set geometry, set decorations, enter
// special modes, set visibility. The first failing step ends the restore, and the steps before it
// stay applied. An excluded label or one without a record is a success.
Status WindowState::restore_state(Window& window, std::uint32_t flags) {
  if (app_ && !app_->on_main_thread()) return std::string("Window state can only be restored on the main thread");
  const std::string& label = window.label();
  if (excluded(label)) return ok_status();
  auto it = records_.find(label);
  if (it == records_.end()) return ok_status();
  const WindowSnapshot rec = it->second;
  auto& ops = *options_.ops;
  // Read straight from ops and not through current, so the state before the restore does not enter
  // normal_ or last_seen_.
  auto cur_r = ops.read(window);
  if (!cur_r) return cur_r.error();
  const WindowSnapshot cur = cur_r.value();

  // Leave fullscreen/maximized first so the normal geometry sticks.
  if ((flags & kStateFullscreen) && cur.fullscreen && !rec.fullscreen)
    if (auto left_fullscreen = ops.set_fullscreen(window, false); !left_fullscreen) return left_fullscreen;
  if ((flags & kStateMaximized) && cur.maximized && !rec.maximized)
    if (auto unmaximized = ops.set_maximized(window, false); !unmaximized) return unmaximized;

  // Starts from the present geometry, so a part that was not selected keeps its value. Only a
  // restore with the position flag is clamped to the monitors; size alone is applied as saved.
  Rect r{cur.x, cur.y, cur.width, cur.height};
  if (flags & kStateSize) r.width = rec.width, r.height = rec.height;
  if (flags & kStatePosition) {
    r.x = rec.x, r.y = rec.y;
    r = clamp_to_monitors(r, ops.work_areas());
  }
  if (flags & (kStateSize | kStatePosition)) {
    // Clamping may shrink a window that only had its position restored.
    if ((flags & kStateSize) || r.width != cur.width || r.height != cur.height)
      if (auto sized = ops.set_size(window, r.width, r.height); !sized) return sized;
    if (flags & kStatePosition)
      if (auto placed = ops.set_position(window, r.x, r.y); !placed) return placed;
    // Recorded here because a window maximized further down may not report its normal geometry
    // first, and current would then have nothing to put in place of the screen-filling one.
    normal_[label] = r;
  }

  if ((flags & kStateDecorations) && cur.decorated != rec.decorated)
    if (auto decorated = ops.set_decorated(window, rec.decorated); !decorated) return decorated;
  if ((flags & kStateMaximized) && rec.maximized && !cur.maximized)
    if (auto maximized = ops.set_maximized(window, true); !maximized) return maximized;
  if ((flags & kStateFullscreen) && rec.fullscreen && !cur.fullscreen)
    if (auto made_fullscreen = ops.set_fullscreen(window, true); !made_fullscreen) return made_fullscreen;
  // Comes last, so that a hidden window is shown after its geometry and modes have been requested.
  if ((flags & kStateVisible) && rec.visible != cur.visible)
    if (auto visibility_set = ops.set_visible(window, rec.visible); !visibility_set) return visibility_set;
  return ok_status();
}

void WindowState::on_window_created(App&, Window& window) {
  if (excluded(window.label())) return;
  // Saves and events look only at this set, so a label on the denylist, which returns above, is
  // left out of both. Labels are not removed when a window closes, which lets save_all still
  // record it.
  windows_.insert(window.label());
  if (auto restored = restore_state(window, options_.flags & ~kStateVisible); !restored)
    log::logger("fw")->warn("Failed to restore the state of window {}: {}", window.label(), restored.error());
  // The exit saves the last position seen; a window never moved has this one.
  (void)current(window);
}

void WindowState::on_window_event(App&, Window& window, WindowEvent& event) {
  if (!windows_.count(window.label())) return;
  // A failed reading is dropped on purpose: the previous one stays in last_seen_.
  if (event.kind == WindowEvent::Kind::Moved || event.kind == WindowEvent::Kind::Resized) (void)current(window);
}

void WindowState::on_run_event(App&, RunEvent& event) {
  // Without a display (maybe off the main thread) the file keeps the last save.
  if (event.kind != RunEvent::Kind::Exit || event.without_display) return;
  if (auto saved = save_all(options_.flags, false); !saved)
    log::logger("fw")->warn("Failed to save window state at exit: {}", saved.error());
}

CommandTable WindowState::make_commands() {
  return {
      {"filename", RunsOn::Main, [this](App&, const InvocationPtr& call) { call->resolve(options_.filename); }},
      {"save_window_state", RunsOn::Main,
       [this](App& app, const InvocationPtr& call) { save_or_restore(app, call, false); }},
      {"restore_state", RunsOn::Main,
       [this](App& app, const InvocationPtr& call) { save_or_restore(app, call, true); }},
  };
}

void WindowState::save_or_restore(App& app, const InvocationPtr& call, bool restore) {
  auto flags = args::u64(*call, "flags");
  if (!flags) return call->reject(flags.error());
  // Masked before narrowing, so unknown bits are ignored: 67 becomes 3.
  const auto mask = static_cast<std::uint32_t>(flags.value() & kStateAll);
  std::optional<std::string> label;
  if (restore) {
    auto l = args::text(*call, "label");
    if (!l) return call->reject(l.error());
    label = l.value();
  }
  // Captures call, mask and label by value, because run may execute after this function has
  // returned. An absent label means a save, which covers all windows.
  auto run = [this, &app, call, mask, label] {
    Status done;
    if (!label) {
      done = save_window_state(mask);
    } else if (Window* w = app.window(*label)) {
      done = restore_state(*w, mask);
    } else {
      done = "Window " + *label + " not found";
    }
    answer(call, done);
  };
  if (app.on_main_thread()) run();
  else app.run_on_main(run);
}

}  // namespace fw
