#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/result.h"

namespace fw {

// One call from the page. It is answered exactly once: the first resolve or
// reject wins, and an Invocation destroyed unanswered rejects, so no page
// promise is ever left pending. resolve/reject may be called from any thread;
// the reply is delivered on the main thread.
class Invocation {
 public:
  // How a call ended; read as a bool, whether it succeeded.
  enum Outcome : int { kFailed = 0, kResolved = 1, kResolvedWithBytes = 2 };
  // The value: a failure's is its text, or {"error": text, "kind": kind} when
  // it has a kind (see failure_text, failure_kind); a resolve with bytes's is
  // {"value": value, "bytes": where} (see resolve_bytes).
  using Reply = std::function<void(Outcome, Json value)>;

  Invocation(std::string command, Json args, std::string window_label, std::string origin, Reply reply);
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  // Moves one argument out (null when absent): for values too large to copy.
  Json take_arg(const std::string& key);
  const std::string& window_label() const { return window_label_; }
  const std::string& origin() const { return origin_; }

  void resolve(Json value = nullptr);
  // Resolves with bytes that travel apart from the reply: `where` is
  // {"token": t}, a buffer handed to the page, or {"url": u} on the app's
  // origin; with "text": true they are UTF-8 text, and with "at": i they
  // fill slot i of the array `value` rather than stand for the whole value.
  void resolve_bytes(Json where, Json value = nullptr);
  void reject(std::string message, std::string kind = {});
  bool answered() const { return answered_.load(); }

 private:
  std::string command_;
  Json args_;
  std::string window_label_;
  std::string origin_;
  Reply reply_;
  std::atomic<bool> answered_{false};
};

using InvocationPtr = std::shared_ptr<Invocation>;

// A failure's text and kind as a Reply carries them (the kind empty when none).
std::string failure_text(const Json& failure);
std::string failure_kind(const Json& failure);

// The text a reply travels as: {"ok":true,"value":v} with "bytes" beside it
// when its bytes travel apart, or {"ok":false,"error":text} with "kind"
// beside it when the failure has one.
std::string reply_envelope(Invocation::Outcome how, Json value);
inline std::string reply_envelope(bool ok, Json value) {
  return reply_envelope(ok ? Invocation::kResolved : Invocation::kFailed, std::move(value));
}

// A page message {"cmd": text, "args"?: value} taken apart; missing or null
// args become {}. Fails with "malformed host call" (and why, for nesting).
struct HostCall {
  std::string command;
  Json args;
};
Result<HostCall> decode_host_call(std::string_view message);

}  // namespace fw
