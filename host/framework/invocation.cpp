/*
 * Carries one page call from its message to the text of its answer. decode_host_call splits the
 * message into command and args, an Invocation holds such a pair while a handler works, and
 * reply_envelope serialises an outcome. resolve, resolve_bytes, reject and the destructor all swap
 * the atomic answered_ to true; whichever finds it false calls reply_, and later ones do nothing.
 */
#include "framework/invocation.h"

#include <utility>

#include "framework/app_impl.h"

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
    reply_(kFailed, Json("Command " + command_ + " ended without an answer"));
  }
}

// The key stays in args_ with null as its value, so taking it a second time gives null and args()
// no longer shows what was moved.
Json Invocation::take_arg(const std::string& key) {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return std::move(*it);
}

void Invocation::resolve(Json value) {
  if (answered_.exchange(true)) return;
  if (reply_) reply_(kResolved, std::move(value));
}

void Invocation::resolve_bytes(Json where, Json value) {
  if (answered_.exchange(true)) return;
  if (!reply_) return;
  // A Reply takes a single Json, so the value and the place of its bytes share one object until
  // reply_envelope splits them again.
  Json answer = Json::object();
  answer["value"] = std::move(value);
  answer["bytes"] = std::move(where);
  reply_(kResolvedWithBytes, std::move(answer));
}

void Invocation::reject(std::string message, std::string kind) {
  if (answered_.exchange(true)) return;
  if (!reply_) return;
  // Without a kind the failure is a bare string, "disk full"; with kind "full" it is
  // {"error":"disk full","kind":"full"}. failure_text reads both shapes.
  if (kind.empty()) return reply_(kFailed, Json(std::move(message)));
  Json failure = Json::object();
  failure["error"] = std::move(message);
  failure["kind"] = std::move(kind);
  reply_(kFailed, std::move(failure));
}

std::string failure_text(const Json& failure) {
  if (failure.is_string()) return failure.get<std::string>();
  if (failure.is_object() && failure.contains("error") && failure["error"].is_string())
    return failure["error"].get<std::string>();
  return detail::wire_text(failure);
}

std::string failure_kind(const Json& failure) {
  if (failure.is_object() && failure.contains("kind") && failure["kind"].is_string())
    return failure["kind"].get<std::string>();
  return {};
}

std::string reply_envelope(Invocation::Outcome how, Json value) {
  Json env = Json::object();
  env["ok"] = how != Invocation::kFailed;
  // With value null and bytes {"token":7} the text is
  // {"ok":true,"value":null,"bytes":{"token":7}}.
  if (how == Invocation::kResolvedWithBytes && value.is_object()) {
    env["value"] = std::move(value["value"]);
    env["bytes"] = std::move(value["bytes"]);
    return detail::wire_text(env);
  }
  if (how != Invocation::kFailed) {
    env["value"] = std::move(value);
    return detail::wire_text(env);
  }
  // failure_text copies out of `value`, so the failure is still whole when failure_kind reads it
  // next.
  env["error"] = failure_text(value);
  if (auto kind = failure_kind(value); !kind.empty()) env["kind"] = std::move(kind);
  return detail::wire_text(env);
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
  // Any non-null args are passed on as they are, an array or a number included, so a handler
  // cannot count on an object.
  if (auto args = call.find("args"); args != call.end() && !args->is_null()) out.args = std::move(*args);
  return out;
}

}  // namespace fw
