/*
 * Passes the arguments and directory of later launches to the callback, if one is set.
 */
#include "framework/components/single_instance.h"

#include "framework/app.h"

namespace fw {

void SingleInstance::setup(App& app) {
  app.set_remote_launch_handler([this, &app](const std::vector<std::string>& args, const std::string& cwd) {
    if (callback_) callback_(app, args, cwd);
  });
}

}  // namespace fw
