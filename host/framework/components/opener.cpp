/*
 * Lets the page open a URL through the desktop. The open_url command checks its arguments and asks
 * the configured allow function on the main thread, then runs the launcher in a task that answers
 * the call. UrlScope and its glob matcher offer a pattern-based test that an allow function can
 * use.
 */
#include "framework/components/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/invocation.h"

namespace fw {

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // First tries the star as an empty run and remembers where to resume. For "a*c" on "abcc"
      // the star grows over "b", then over the first "c", until the last "c" ends both strings.
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star gives that star one more character and retries the rest of the
      // pattern.
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool UrlScope::permits(const std::string& url) const {
  auto any = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
      if (url_pattern_matches(p, url)) return true;
    return false;
  };
  // An empty allowed list permits nothing, and a denied match wins over an allowed one.
  return any(allowed) && !any(denied);
}

Status launch_url_with_desktop(const std::string& url, const std::optional<std::string>& with) {
  GError* err = nullptr;
  bool ok = false;
  if (!with) {
    ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
  } else {
    // Only an installed application by desktop id, never a command line.
    std::string id = with->ends_with(".desktop") ? *with : *with + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return "Failed to open url: no application " + *with;
    // A one-element list on the stack, which GIO only reads, so there is nothing to free.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    ok = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &err);
    g_object_unref(info);
  }
  if (ok) return ok_status();
  std::string msg = err ? err->message : "unknown error";
  g_clear_error(&err);
  return "Failed to open url: " + msg;
}

OpenerComponent::OpenerComponent(OpenerOptions options) : options_(std::move(options)) {
  set_commands({{"open_url", RunsOn::Main, [this](App& app, const InvocationPtr& call) { open_url(app, call); }}});
  // A launcher explicitly set to empty would throw when called, so it falls back to the default.
  if (!options_.launcher) options_.launcher = launch_url_with_desktop;
}

void OpenerComponent::open_url(App& app, const InvocationPtr& call) {
  auto url = args::text(*call, "url");
  if (!url) return call->reject(url.error());
  auto with = args::optional_text(*call, "with");
  if (!with) return call->reject(with.error());
  // An unset allow function refuses every URL. The task gets copies of the launcher and arguments,
  // so it does not use the component.
  if (!options_.allow || !options_.allow(url.value())) {
    call->reject("Not allowed to open url " + url.value());
    return;
  }
  // Launching may wait on D-Bus or the file system; keep the main loop free.
  app.spawn_task(
      [launcher = options_.launcher, call, u = url.value(), with = with.value()] { answer(call, launcher(u, with)); });
}

}  // namespace fw
