#pragma once
#include "config/app_context.h"
#include "framework/app.h"

namespace fw {
class DeepLink;
class GlobalShortcut;
class WindowState;
}  // namespace fw

namespace quillory {

// Test builds trust the update stand-in's certificate from the file this
// variable names; other builds never read it.
inline constexpr const char* kTestUpdateCertificateEnv = "QUILLORY_TEST_UPDATE_CERT";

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
