#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/result.h"

namespace fw {

class Window;

enum WindowStateFlag : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

// "SIZE | POSITION | MAXIMIZED | VISIBLE | DECORATIONS | FULLSCREEN" for 63.
std::string state_flag_names(std::uint32_t flags);

struct WindowSnapshot {
  // The normal (not maximized, not fullscreen) geometry.
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Where a window at `r` should go so that it can be seen: unchanged when it
// lies inside one work area; otherwise moved (and shrunk to fit) into the
// work area it overlaps most, or the nearest one. No work areas: unchanged.
Rect clamp_to_monitors(Rect r, const std::vector<Rect>& work_areas);

// The toolkit side of a window, a seam so tests need no display.
class WindowStateOps {
 public:
  virtual ~WindowStateOps() = default;
  virtual Result<WindowSnapshot> read(Window&) = 0;  // geometry as it is now
  // What the toolkit knows without asking the display (which may not answer
  // at exit): everything but the position, which is left as it is.
  virtual Result<WindowSnapshot> read_known(Window& window) { return read(window); }
  virtual Status set_size(Window&, int width, int height) = 0;
  virtual Status set_position(Window&, int x, int y) = 0;
  virtual Status set_maximized(Window&, bool) = 0;
  virtual Status set_fullscreen(Window&, bool) = 0;
  virtual Status set_decorated(Window&, bool) = 0;
  virtual Status set_visible(Window&, bool) = 0;
  virtual std::vector<Rect> work_areas() = 0;  // primary monitor first
};

std::unique_ptr<WindowStateOps> make_gtk_window_state_ops();

struct WindowStateOptions {
  std::uint32_t flags = kStateAll;              // saved at exit and restored at creation
  std::vector<std::string> denylist;            // window labels left alone
  std::string filename = ".window-state.json";  // in App::config_dir()
  std::unique_ptr<WindowStateOps> ops;          // empty: GTK
};

// Component "window-state": each window's geometry and flags, keyed by
// label, in a JSON file of the configuration directory. A window is restored
// when it is created (visibility excepted: whether a window starts shown is
// the application's call) and whenever restore_state is asked; state is
// saved on save_window_state and at exit. The exit asks the display nothing:
// a frozen or lost display must not hold it. Main thread only.
//
// Commands: filename -> text; save_window_state {flags}; restore_state
// {label, flags}.
class WindowState : public Component {
 public:
  explicit WindowState(WindowStateOptions options = {});
  ~WindowState() override;

  std::string name() const override { return "window-state"; }
  void setup(App&) override;
  void on_run_event(App&, RunEvent&) override;
  void on_window_created(App&, Window&) override;
  void on_window_event(App&, Window&, WindowEvent&) override;

  // Saves every window this component has seen, then writes the file.
  Status save_window_state(std::uint32_t flags = kStateAll);
  // Applies the saved state of this window; nothing saved is a success.
  Status restore_state(Window&, std::uint32_t flags = kStateAll);

  std::filesystem::path path() const;
  std::optional<WindowSnapshot> saved(const std::string& label) const;

 private:
  CommandTable make_commands();
  void save_or_restore(App& app, const InvocationPtr& call, bool restore);
  void load();
  Status write();
  bool excluded(const std::string& label) const;
  // ask_display false: the position is the last one seen (events, saves).
  Result<WindowSnapshot> current(Window&, bool ask_display = true);
  Status save_all(std::uint32_t flags, bool ask_display);

  WindowStateOptions options_;
  App* app_ = nullptr;
  std::map<std::string, WindowSnapshot> records_;    // what the file holds
  std::map<std::string, WindowSnapshot> last_seen_;  // windows may be gone at exit
  std::map<std::string, Rect> normal_;               // last geometry while not maximized
  std::set<std::string> windows_;
  std::string last_written_;
};

}  // namespace fw
