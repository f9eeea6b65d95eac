#pragma once
#include <string>

#include "framework/component.h"

namespace fw {

// Component "os": platform, hostname, arch, version, family, os_type.
class OsComponent : public Component {
 public:
  std::string name() const override { return "os"; }
  bool handle(App&, const std::string& cmd, const InvocationPtr&) override;
};

}  // namespace fw
