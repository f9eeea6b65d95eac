/*
 * Decides whether a window may call a component command, by window label alone. A full name is
 * split first and then passed to the virtual check, so both entry points follow the same rule.
 */
#include "config/command_authority.h"

namespace quillory {

std::string acl_refusal(const std::string& component, const std::string& command) {
  return "Command plugin:" + component + "|" + command + " not allowed by ACL";
}

fw::Status MainWindowAuthority::authorize(const std::string& component, const std::string& command,
                                          const std::string& window_label) const {
  if (window_label == "main") return fw::ok_status();
  return acl_refusal(component, command);
}

fw::Status CommandAuthority::authorize_name(const std::string& name, const std::string& window_label) const {
  static const std::string prefix = "plugin:";
  const auto bar = name.find('|');
  if (name.rfind(prefix, 0) != 0 || bar == std::string::npos) return "Command " + name + " not allowed by ACL";
  // "plugin:log|write" splits into "log" and "write"; any later bar stays in the command.
  return authorize(name.substr(prefix.size(), bar - prefix.size()), name.substr(bar + 1), window_label);
}

}  // namespace quillory
