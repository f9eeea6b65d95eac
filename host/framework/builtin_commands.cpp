// The framework's own commands: "plugin:window|...", "plugin:app|...",
// "plugin:resources|close" and "plugin:image|...".
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/app_impl.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/resources.h"

namespace fw::detail {
namespace {

// The window built-ins, each on the calling page's window.
using WindowCommand = std::function<void(Window&, const InvocationPtr&)>;

// Wraps run as a main-thread command that first finds the window by the caller's label. The lookup
// is made on each call, not when the table is built, so a label without a window gives a rejection
// and run can rely on its reference.
Command on_window(const char* name, WindowCommand run) {
  return {name, RunsOn::Main, [run = std::move(run)](App& app, const InvocationPtr& call) {
            Window* w = app.window(call->window_label());
            if (!w) return call->reject("window " + call->window_label() + " not found");
            run(*w, call);
          }};
}

// A window operation answered as it is: nothing or its failure, or its value.
Command window_op(const char* name, Status (Window::*op)()) {
  // op points to a virtual member of Window, so the call reaches the override of the actual
  // window. The member's type picks the overload: this one takes operations that return a Status
  // and need no arguments.
  return on_window(name, [op](Window& w, const InvocationPtr& call) { answer(call, (w.*op)()); });
}

// Taken for const members that return Result<bool>, so a query that failed stays distinct from one
// whose answer is false.
Command window_op(const char* name, Result<bool> (Window::*op)() const) {
  return on_window(name, [op](Window& w, const InvocationPtr& call) { answer(call, (w.*op)()); });
}

// A window's two numbers as an object of the two keys.
Command window_pair(const char* name, Result<std::pair<int, int>> (Window::*op)() const, const char* first,
                    const char* second) {
  // The keys are captured as plain pointers and must outlive the table, as string literals do. A
  // pair of 800 and 600 with the keys width and height becomes {"width": 800, "height": 600}.
  return on_window(name, [op, first, second](Window& w, const InvocationPtr& call) {
    auto pair = (w.*op)();
    if (!pair) return call->reject(pair.error());
    call->resolve(Json{{first, pair.value().first}, {second, pair.value().second}});
  });
}

// The window operations answered as they are: nothing or the failure.
const std::pair<const char*, Status (Window::*)()> kWindowActions[] = {
    {"hide", &Window::hide},
    {"show", &Window::show},
    {"close", &Window::close},
    {"minimize", &Window::minimize},
    {"unminimize", &Window::unminimize},
    {"toggle_maximize", &Window::toggle_maximize},
    {"internal_toggle_maximize", &Window::toggle_maximize},
    {"start_dragging", &Window::start_dragging},
    {"set_focus", &Window::set_focus}};
// The window's states, answered as true or false.
const std::pair<const char*, Result<bool> (Window::*)() const> kWindowQueries[] = {
    {"is_focused", &Window::is_focused},
    {"is_visible", &Window::is_visible},
    {"is_minimized", &Window::is_minimized},
    {"is_maximized", &Window::is_maximized}};

const CommandTable& window_commands() {
  // Built once, on first use, then shared by later calls. An operation that fits one of the two
  // arrays needs only a row there; commands that take an argument or shape their answer are
  // written out below.
  static const CommandTable table = [] {
    std::vector<Command> rows;
    for (const auto& [name, op] : kWindowActions) rows.push_back(window_op(name, op));
    for (const auto& [name, op] : kWindowQueries) rows.push_back(window_op(name, op));
    // title() returns a plain string rather than a Result, so there is no failure to answer.
    rows.push_back(on_window("title", [](Window& w, const InvocationPtr& call) { call->resolve(w.title()); }));
    rows.push_back(on_window("set_title", [](Window& w, const InvocationPtr& call) {
      // A missing or non-string title is rejected with the decoder's text, and the window is not
      // touched.
      auto title = args::text(*call, "title");
      if (!title) call->reject(title.error());
      else answer(call, w.set_title(title.value()));
    }));
    rows.push_back(window_pair("outer_size", &Window::size, "width", "height"));
    rows.push_back(window_pair("outer_position", &Window::position, "x", "y"));
    return CommandTable(std::move(rows));
  }();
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

// Shared by the resource and image commands, so an unknown id reads the same from both: 7 gives
// "resource id 7 is invalid".
std::string invalid_resource(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

const CommandTable& resource_commands() {
  static const CommandTable table = {
      {"close", RunsOn::Main,
       [](App& app, const InvocationPtr& call) {
         // A rid that does not decode and one that cannot be closed fail with different texts: the
         // decoder's for the first, invalid_resource for the second.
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

// Decodes rid, finds the image and passes both to run, which then has to answer the call itself.
// ImageCommand is a plain function pointer, so the lambdas given here cannot capture anything.
Command on_image(const char* name, ImageCommand run) {
  return {name, RunsOn::Main, [run](App& app, const InvocationPtr& call) {
            auto rid = args::u64(*call, "rid");
            if (!rid) return call->reject(rid.error());
            // The shared pointer keeps the image alive while run uses it, whatever happens to its
            // id in the meantime.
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
  // Points at the image's rgba but shares ownership of the image itself. The pixels are not
  // copied, and the image lives as long as anything holds this pointer, even after this function
  // has returned.
  auto pixels = std::shared_ptr<const std::vector<std::uint8_t>>(image, &image->rgba);
  // The callback holds its own copies of call and fallback, so it does not depend on this
  // function's locals when it runs. With a token the page gets {"token": ...}; without one it gets
  // {"url": ...}, which for rid 7 ends in "/fw-resource/7".
  app.send_buffer(call->window_label(), std::move(pixels), [call, fallback](std::optional<std::uint64_t> token) {
    if (token) call->resolve_bytes({{"token", *token}});
    else call->resolve_bytes(fallback);
  });
}

const CommandTable& image_commands() {
  // size is answered at once from the image's fields. The other three hand the call on, and it is
  // answered from there: the digest, for one, is a shared_future that may not be ready yet, so
  // these handlers must not be taken as done when they return.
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
  // The pointers stay valid because each table is a function-local static. The first call builds
  // all four tables, whichever component it asks for.
  static const std::unordered_map<std::string, const CommandTable*> kTables = {
      {"window", &window_commands()},
      {"app", &app_commands()},
      {"resources", &resource_commands()},
      {"image", &image_commands()},
  };
  auto table = kTables.find(component);
  // An unknown component gives false without a dispatch and leaves the call unanswered here;
  // otherwise the table's own result is passed on.
  return table != kTables.end() && table->second->dispatch(*this, cmd, call);
}

}  // namespace fw::detail
