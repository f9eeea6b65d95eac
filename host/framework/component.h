#pragma once
#include <string>

#include "framework/invocation.h"

namespace fw {

class App;
class Window;
struct RunEvent;
struct WindowEvent;

// A framework component: set up in registration order in the primary
// instance, addressed by the page as "plugin:<name>|<cmd>".
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string name() const = 0;
  virtual void setup(App&) {}
  // Return false when `cmd` is not one of this component's commands; the
  // framework then answers "Command <cmd> not found".
  virtual bool handle(App&, const std::string& /*cmd*/, const InvocationPtr&) { return false; }
  virtual void on_run_event(App&, RunEvent&) {}
  // Runs once per window, after creation and before its page loads.
  virtual void on_window_created(App&, Window&) {}
  // Runs before the application's window-event hook.
  virtual void on_window_event(App&, Window&, WindowEvent&) {}
};

}  // namespace fw
