/*
 * Drives one command through the component's dispatcher with a real Invocation and blocks until
 * its reply arrives through a promise. The result is flattened into an Answer, whose failure text
 * and kind error_of and kind_of read.
 */
#pragma once
// Calls a component's command the way the page does and waits for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "framework/component.h"
#include "framework/invocation.h"
#include "framework/json.h"

namespace fw::testing {

struct Answer {
  bool handled = true;
  bool ok = false;
  Json value;
};

// Sends "plugin:<component>|<cmd>" and waits for its answer.
inline Answer call(Component& component, App& app, const std::string& cmd, Json args = Json::object()) {
  // Shared with the reply, so an answer that comes after the timeout still has a live promise to
  // set.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto inv = std::make_shared<Invocation>("plugin:" + component.name() + "|" + cmd, std::move(args), "main",
                                          "app://localhost", [promise](bool ok, Json v) {
                                            // The Outcome arrives as a bool, so a resolve with
                                            // bytes also counts as ok and `v` is then its
                                            // {"value", "bytes"} object.
                                            promise->set_value(Answer{true, ok, std::move(v)});
                                          });
  bool handled = component.commands().dispatch(app, cmd, inv);
  // Drops this function's reference: if no handler kept the call, the destructor rejects it now
  // and the wait ends at once instead of after 30 seconds.
  inv.reset();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << cmd << " was never answered";
    return Answer{handled, false, "timeout"};
  }
  Answer a = answer.get();
  a.handled = handled;
  return a;
}

inline std::string error_of(const Answer& a) { return failure_text(a.value); }
inline std::string kind_of(const Answer& a) { return a.ok ? std::string() : failure_kind(a.value); }

}  // namespace fw::testing
