#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/args.h"
#include "framework/invocation.h"
#include "framework/result.h"

namespace fw {

class App;

// Where a command's handler runs.
enum class RunsOn {
  Main,      // at once, on the main thread that received the call
  Worker,    // the worker pool
  Blocking,  // the blocking pool: work that mostly waits on the outside world
};

// A handler answers its call itself (now or later, from any thread).
using CommandHandler = std::function<void(App&, const InvocationPtr&)>;

struct Command {
  std::string name;
  RunsOn runs_on;
  CommandHandler handler;
};

// The commands of one surface, declared once: dispatch and the name list
// both come from it.
class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(std::initializer_list<Command> commands);
  explicit CommandTable(std::vector<Command> commands);

  // False when `name` is none of the table's commands; otherwise the handler
  // runs where its row says.
  bool dispatch(App& app, const std::string& name, const InvocationPtr& call) const;
  bool contains(const std::string& name) const { return index_.count(name) != 0; }
  // In table order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<Command> commands_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A handler that first reads the text argument `key`; a missing or malformed
// one is refused with the decoder's text.
inline CommandHandler with_text_arg(std::string key,
                                    std::function<void(const std::string&, const InvocationPtr&)> run) {
  return [key = std::move(key), run = std::move(run)](App&, const InvocationPtr& call) {
    auto value = args::text(*call, key);
    if (!value) return call->reject(value.error());
    run(value.value(), call);
  };
}

// Resolves with nothing on success, rejects with the failure's text.
void answer(const InvocationPtr& call, const Status& status);

// Resolves with the value, rejects with the failure's text.
template <class T>
void answer(const InvocationPtr& call, const Result<T>& result) {
  if (result) call->resolve(Json(result.value()));
  else call->reject(result.error(), result.kind());
}

}  // namespace fw
