/*
 * Finds a command's row through a name index and runs its handler inline or on one of the app's
 * two pools, while answer() turns a Status into the call's reply.
 */
#include "framework/command_table.h"

#include <utility>

#include "framework/app.h"

namespace fw {

CommandTable::CommandTable(std::initializer_list<Command> commands) : CommandTable(std::vector<Command>(commands)) {}

CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    names_.push_back(commands_[i].name);
    // emplace keeps the first row when a name repeats, so dispatch never reaches the later one.
    index_.emplace(commands_[i].name, i);
  }
}

bool CommandTable::dispatch(App& app, const std::string& name, const InvocationPtr& call) const {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  const Command& command = commands_[it->second];
  switch (command.runs_on) {
    case RunsOn::Main:
      command.handler(app, call);
      break;
    case RunsOn::Worker:
      // The task owns copies of the handler and the call but holds app by reference, so app must
      // outlive it.
      app.spawn_task([&app, handler = command.handler, call] { handler(app, call); });
      break;
    case RunsOn::Blocking:
      app.spawn_blocking([&app, handler = command.handler, call] { handler(app, call); });
      break;
  }
  return true;
}

void answer(const InvocationPtr& call, const Status& status) {
  if (status) call->resolve();
  else call->reject(status.error(), status.kind());
}

}  // namespace fw
