#pragma once
#include "config/app_context.h"
#include "framework/app.h"

namespace fw {
class DeepLink;
class GlobalShortcut;
class WindowState;
}  // namespace fw

namespace quillory {

// The framework components, in the order they must be set up, with the
// settings the application context gives them.
void register_components(fw::AppBuilder& builder, const AppContext& context);

// Components the host calls directly; null until registered (and in tests).
struct RegisteredComponents {
  fw::DeepLink* deep_link = nullptr;
  fw::WindowState* window_state = nullptr;
  fw::GlobalShortcut* global_shortcut = nullptr;
};
RegisteredComponents& registered_components();

}  // namespace quillory
