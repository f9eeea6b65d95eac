#pragma once
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillory {

// The command handler: true when `call` names one of the application's
// commands (exact, case-sensitive); false leaves it to the framework.
bool dispatch_command(fw::App& app, const fw::InvocationPtr& call);

// Every application command name, in table order.
const std::vector<std::string>& application_command_names();

}  // namespace quillory
