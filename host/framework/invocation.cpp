#include "framework/invocation.h"

#include <utility>

namespace fw {

Invocation::Invocation(std::string command, Json args, std::string window_label, std::string origin, Reply reply)
    : command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      origin_(std::move(origin)),
      reply_(std::move(reply)) {}

Invocation::~Invocation() {
  // A handler that forgot its call must not leave a page promise pending.
  if (!answered_.exchange(true) && reply_) {
    reply_(false, Json("Command " + command_ + " ended without an answer"));
  }
}

Json Invocation::take_arg(const std::string& key) {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return std::move(*it);
}

void Invocation::resolve(Json value) {
  if (answered_.exchange(true)) return;
  if (reply_) reply_(true, std::move(value));
}

void Invocation::reject(std::string message) {
  if (answered_.exchange(true)) return;
  if (reply_) reply_(false, Json(std::move(message)));
}

Result<HostCall> decode_host_call(std::string_view message) {
  constexpr const char* kMalformed = "malformed host call";
  auto parsed = parse_json(message);
  if (!parsed) {
    if (parsed.error() == "invalid JSON") return Result<HostCall>::fail(kMalformed);
    return Result<HostCall>::fail(std::string(kMalformed) + ": " + parsed.error());
  }
  Json& call = parsed.value();
  if (!call.is_object()) return Result<HostCall>::fail(kMalformed);
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return Result<HostCall>::fail(kMalformed);
  HostCall out{cmd->get<std::string>(), Json::object()};
  if (auto args = call.find("args"); args != call.end() && !args->is_null()) out.args = std::move(*args);
  return out;
}

}  // namespace fw
