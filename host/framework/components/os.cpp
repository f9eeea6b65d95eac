/*
 * Answers the page's questions about the system at once on the main thread, from constants, GLib's
 * host name or uname.
 */
#include "framework/components/os.h"

#include <glib.h>
#include <sys/utsname.h>

#include "framework/command_table.h"

namespace fw {

namespace {

// The field points into the local struct, so its text is copied into Json before returning. A
// failed uname gives "unknown".
void resolve_uname(const InvocationPtr& call, const char* (*field)(const utsname&)) {
  struct utsname u {};
  call->resolve(uname(&u) == 0 ? Json(field(u)) : Json("unknown"));
}

}  // namespace

OsComponent::OsComponent()
    : Component({
          {"platform", RunsOn::Main, [](App&, const InvocationPtr& call) { call->resolve("linux"); }},
          {"os_type", RunsOn::Main, [](App&, const InvocationPtr& call) { call->resolve("linux"); }},
          {"family", RunsOn::Main, [](App&, const InvocationPtr& call) { call->resolve("unix"); }},
          {"hostname", RunsOn::Main, [](App&, const InvocationPtr& call) { call->resolve(g_get_host_name()); }},
          {"arch", RunsOn::Main,
           [](App&, const InvocationPtr& call) {
             resolve_uname(call, [](const utsname& u) -> const char* { return u.machine; });
           }},
          {"version", RunsOn::Main,
           [](App&, const InvocationPtr& call) {
             // This is the kernel release, not the version of the distribution.
             resolve_uname(call, [](const utsname& u) -> const char* { return u.release; });
           }},
      }) {}

}  // namespace fw
