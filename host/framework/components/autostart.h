#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/components/executable.h"
#include "framework/result.h"

namespace fw {

// Start at login through a freedesktop autostart entry,
// $XDG_CONFIG_HOME/autostart/<app name>.desktop, launching `executable`
// (empty: the one this process was launched as) with `launch_args`. Its
// TryExec names the executable, so a session skips the entry once the
// program is gone (a removed package leaves the user's entry behind).
class Autostart {
 public:
  Autostart(std::string app_name, std::vector<std::string> launch_args, std::filesystem::path executable = {});

  Status enable() const;
  Status disable() const;
  Result<bool> is_enabled() const;

  std::filesystem::path entry_path() const;
  std::string entry_contents(const std::string& executable) const;

  // The Exec value for `argv`: each argument quoted and escaped as desktop
  // entries require, then escaped as a key-file string.
  static std::string exec_value(const std::vector<std::string>& argv);

 private:
  std::string app_name_;
  std::vector<std::string> launch_args_;
  std::filesystem::path executable_;
};

// Component "autostart": enable, disable -> null; is_enabled -> bool.
// setup() registers the Autostart as app state for the host's own commands.
class AutostartComponent : public Component {
 public:
  explicit AutostartComponent(std::shared_ptr<Autostart> autostart);
  // Its command rows point back at it.
  AutostartComponent(const AutostartComponent&) = delete;
  AutostartComponent& operator=(const AutostartComponent&) = delete;
  std::string name() const override { return "autostart"; }
  void setup(App& app) override;
  const std::shared_ptr<Autostart>& autostart() const { return autostart_; }

 private:
  std::shared_ptr<Autostart> autostart_;
};

}  // namespace fw
