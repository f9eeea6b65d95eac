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

void Invocation::resolve(Json value) {
  if (answered_.exchange(true)) return;
  if (reply_) reply_(true, std::move(value));
}

void Invocation::reject(std::string message) {
  if (answered_.exchange(true)) return;
  if (reply_) reply_(false, Json(std::move(message)));
}

}  // namespace fw
