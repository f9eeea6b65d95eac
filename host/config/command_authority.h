#pragma once
#include <string>

#include "framework/result.h"

namespace quillory {

// Decides which "plugin:<component>|<command>" calls a window may make.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // nullopt: allowed; otherwise the refusal text the page's promise gets.
  virtual fw::Status authorize(const std::string& component, const std::string& command,
                               const std::string& window_label) const = 0;
  // The whole name as the page sent it ("plugin:<component>|<command>").
  virtual fw::Status authorize_name(const std::string& name, const std::string& window_label) const;
};

// Until the resolved grant table is built in, the main window may call every
// component command and any other window none.
class MainWindowAuthority final : public CommandAuthority {
 public:
  fw::Status authorize(const std::string& component, const std::string& command,
                       const std::string& window_label) const override;
};

std::string acl_refusal(const std::string& component, const std::string& command);

}  // namespace quillory
