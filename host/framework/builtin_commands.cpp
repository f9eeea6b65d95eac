// The framework's own commands: "plugin:window|...", "plugin:app|...",
// "plugin:resources|close" and "plugin:image|...".
#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/internal.h"

namespace fw::detail {
namespace {

// The window built-ins, each on the calling page's window.
using WindowCommand = void (*)(Window&, const InvocationPtr&);

Command on_window(const char* name, WindowCommand run) {
  return {name, RunsOn::Main, [run](App& app, const InvocationPtr& call) {
            Window* w = app.window(call->window_label());
            if (!w) return call->reject("window " + call->window_label() + " not found");
            run(*w, call);
          }};
}

const CommandTable& window_commands() {
  static const CommandTable table = {
      on_window("hide", [](Window& w, const InvocationPtr& call) { answer(call, w.hide()); }),
      on_window("show", [](Window& w, const InvocationPtr& call) { answer(call, w.show()); }),
      on_window("close", [](Window& w, const InvocationPtr& call) { answer(call, w.close()); }),
      on_window("minimize", [](Window& w, const InvocationPtr& call) { answer(call, w.minimize()); }),
      on_window("unminimize", [](Window& w, const InvocationPtr& call) { answer(call, w.unminimize()); }),
      on_window("toggle_maximize", [](Window& w, const InvocationPtr& call) { answer(call, w.toggle_maximize()); }),
      on_window("internal_toggle_maximize",
                [](Window& w, const InvocationPtr& call) { answer(call, w.toggle_maximize()); }),
      on_window("start_dragging", [](Window& w, const InvocationPtr& call) { answer(call, w.start_dragging()); }),
      on_window("set_focus", [](Window& w, const InvocationPtr& call) { answer(call, w.set_focus()); }),
      on_window("is_focused", [](Window& w, const InvocationPtr& call) { answer(call, w.is_focused()); }),
      on_window("is_visible", [](Window& w, const InvocationPtr& call) { answer(call, w.is_visible()); }),
      on_window("is_minimized", [](Window& w, const InvocationPtr& call) { answer(call, w.is_minimized()); }),
      on_window("is_maximized", [](Window& w, const InvocationPtr& call) { answer(call, w.is_maximized()); }),
      on_window("title", [](Window& w, const InvocationPtr& call) { call->resolve(w.title()); }),
      on_window("set_title",
                [](Window& w, const InvocationPtr& call) {
                  auto t = args::text(*call, "title");
                  if (!t) call->reject(t.error());
                  else answer(call, w.set_title(t.value()));
                }),
      on_window("outer_size",
                [](Window& w, const InvocationPtr& call) {
                  auto s = w.size();
                  if (!s) call->reject(s.error());
                  else call->resolve(Json{{"width", s.value().first}, {"height", s.value().second}});
                }),
      on_window("outer_position",
                [](Window& w, const InvocationPtr& call) {
                  auto p = w.position();
                  if (!p) call->reject(p.error());
                  else call->resolve(Json{{"x", p.value().first}, {"y", p.value().second}});
                }),
  };
  return table;
}

}  // namespace

bool AppImpl::builtin(const std::string& component, const std::string& cmd, const InvocationPtr& call) {
  if (component == "window") return window_commands().dispatch(*this, cmd, call);
  if (component == "app") {
    if (cmd == "version") call->resolve(config_.version);
    else if (cmd == "name") call->resolve(config_.product_name);
    else return false;
    return true;
  }
  if (component == "resources" || component == "image") {
    // The name decides first: an unknown command never reads its arguments.
    const bool known =
        component == "resources" ? cmd == "close" : (cmd == "size" || cmd == "rgba" || cmd == "png" || cmd == "sha256");
    if (!known) return false;
    auto rid = args::u64(*call, "rid");
    if (!rid) {
      call->reject(rid.error());
      return true;
    }
    const std::string invalid = "resource id " + std::to_string(rid.value()) + " is invalid";
    if (component == "resources") {
      if (resources_.close(rid.value())) call->resolve();
      else call->reject(invalid);
      return true;
    }
    auto image = resources_.get<Image>(rid.value());
    if (!image) {
      call->reject(invalid);
    } else if (cmd == "size") {
      call->resolve(Json{{"width", image->width}, {"height", image->height}});
    } else if (cmd == "png") {
      send_encoded_png(call, image->png);
    } else if (cmd == "sha256") {
      send_rgba_digest(call, image->rgba_sha256);
    } else {
      // The pixels go through shared memory to the page; where that is not
      // possible the page fetches them from the binary route.
      Json fallback = {{"url", app_origin() + "/" + kResourceRoute + "/" + std::to_string(rid.value())}};
      auto pixels = std::shared_ptr<const std::vector<std::uint8_t>>(image, &image->rgba);
      send_buffer(call->window_label(), std::move(pixels), [call, fallback](std::optional<std::uint64_t> token) {
        if (token) call->resolve(Json{{"buffer", *token}});
        else call->resolve(fallback);
      });
    }
    return true;
  }
  return false;
}

}  // namespace fw::detail
