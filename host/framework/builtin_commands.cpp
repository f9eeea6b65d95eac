// The framework's own commands: "plugin:window|...", "plugin:app|...",
// "plugin:resources|close" and "plugin:image|...".
#include <unordered_map>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/internal.h"
#include "framework/resources.h"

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

// The app built-ins: the configuration's version and product name.
const CommandTable& app_commands() {
  static const CommandTable table = {
      {"version", RunsOn::Main, [](App& app, const InvocationPtr& call) { call->resolve(app.config().version); }},
      {"name", RunsOn::Main, [](App& app, const InvocationPtr& call) { call->resolve(app.config().product_name); }},
  };
  return table;
}

std::string invalid_resource(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

const CommandTable& resource_commands() {
  static const CommandTable table = {
      {"close", RunsOn::Main,
       [](App& app, const InvocationPtr& call) {
         auto rid = args::u64(*call, "rid");
         if (!rid) return call->reject(rid.error());
         if (app.resources().close(rid.value())) call->resolve();
         else call->reject(invalid_resource(rid.value()));
       }},
  };
  return table;
}

// The image built-ins, each on the image resource {rid}.
using ImageCommand = void (*)(AppImpl&, const std::shared_ptr<const Image>&, std::uint64_t rid, const InvocationPtr&);

Command on_image(const char* name, ImageCommand run) {
  return {name, RunsOn::Main, [run](App& app, const InvocationPtr& call) {
            auto rid = args::u64(*call, "rid");
            if (!rid) return call->reject(rid.error());
            auto image = app.resources().get<Image>(rid.value());
            if (!image) return call->reject(invalid_resource(rid.value()));
            // The built-ins are dispatched by the framework's own App.
            run(static_cast<AppImpl&>(app), image, rid.value(), call);
          }};
}

void send_pixels(AppImpl& app, const std::shared_ptr<const Image>& image, std::uint64_t rid,
                 const InvocationPtr& call) {
  // The pixels go through shared memory to the page; where that is not
  // possible the page fetches them from the binary route.
  Json fallback = {{"url", app.app_origin() + "/" + kResourceRoute + "/" + std::to_string(rid)}};
  auto pixels = std::shared_ptr<const std::vector<std::uint8_t>>(image, &image->rgba);
  app.send_buffer(call->window_label(), std::move(pixels), [call, fallback](std::optional<std::uint64_t> token) {
    if (token) call->resolve(Json{{"buffer", *token}});
    else call->resolve(fallback);
  });
}

const CommandTable& image_commands() {
  static const CommandTable table = {
      on_image("size",
               [](AppImpl&, const std::shared_ptr<const Image>& image, std::uint64_t, const InvocationPtr& call) {
                 call->resolve(Json{{"width", image->width}, {"height", image->height}});
               }),
      on_image("rgba", send_pixels),
      on_image("png", [](AppImpl& app, const std::shared_ptr<const Image>& image, std::uint64_t,
                         const InvocationPtr& call) { app.send_encoded_png(call, image->png); }),
      on_image("sha256", [](AppImpl& app, const std::shared_ptr<const Image>& image, std::uint64_t,
                            const InvocationPtr& call) { app.send_rgba_digest(call, image->rgba_sha256); }),
  };
  return table;
}

}  // namespace

bool AppImpl::builtin(const std::string& component, const std::string& cmd, const InvocationPtr& call) {
  static const std::unordered_map<std::string, const CommandTable*> kTables = {
      {"window", &window_commands()},
      {"app", &app_commands()},
      {"resources", &resource_commands()},
      {"image", &image_commands()},
  };
  auto table = kTables.find(component);
  return table != kTables.end() && table->second->dispatch(*this, cmd, call);
}

}  // namespace fw::detail
