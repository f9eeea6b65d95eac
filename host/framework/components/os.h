#pragma once
#include <string>

#include "framework/component.h"

namespace fw {

// Component "os": platform, hostname, arch, version, family, os_type.
class OsComponent : public Component {
 public:
  OsComponent();
  std::string name() const override { return "os"; }
};

}  // namespace fw
