#include "framework/components/os.h"

#include <glib.h>
#include <sys/utsname.h>

namespace fw {

bool OsComponent::handle(App&, const std::string& cmd, const InvocationPtr& call) {
  struct utsname u {};
  if (cmd == "platform" || cmd == "os_type") {
    call->resolve("linux");
  } else if (cmd == "family") {
    call->resolve("unix");
  } else if (cmd == "hostname") {
    call->resolve(g_get_host_name());
  } else if (cmd == "arch") {
    call->resolve(uname(&u) == 0 ? Json(u.machine) : Json("unknown"));
  } else if (cmd == "version") {
    call->resolve(uname(&u) == 0 ? Json(u.release) : Json("unknown"));
  } else {
    return false;
  }
  return true;
}

}  // namespace fw
