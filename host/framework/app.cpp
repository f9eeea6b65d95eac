#include "framework/app.h"

namespace fw {

struct AppBuilder::Impl {
  std::vector<std::unique_ptr<Component>> components;
  std::function<void(Window&, PageLoad, const std::string&)> on_page_load;
  std::function<void(App&)> setup;
  std::function<bool(App&, const InvocationPtr&)> invoke_handler;
  std::function<void(Window&, WindowEvent&)> on_window_event;
};

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::component(std::unique_ptr<Component> c) {
  impl_->components.push_back(std::move(c));
  return *this;
}
AppBuilder& AppBuilder::on_page_load(std::function<void(Window&, PageLoad, const std::string&)> fn) {
  impl_->on_page_load = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<void(App&)> fn) {
  impl_->setup = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::function<bool(App&, const InvocationPtr&)> fn) {
  impl_->invoke_handler = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(std::function<void(Window&, WindowEvent&)> fn) {
  impl_->on_window_event = std::move(fn);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppConfig, int, char**) {
  return Result<std::unique_ptr<App>>::fail("the application layer is not built yet");
}

int run(App&, std::function<void(App&, RunEvent&)>) { return 1; }

}  // namespace fw
