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

}  // namespace quillory
