#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "clipboard/native_command.h"
#include "clipboard/target_keys.h"

namespace quillory::x11 {

// The process of the client behind `window`: its _NET_WM_PID, or, where the
// window has none (Qt's hidden selection owner, xterm's text widget), the
// process the X server itself records for the window's client.
std::optional<std::uint32_t> window_client_pid(xcb_connection_t* conn, xcb_window_t window, Deadline deadline);
// Only the X server's record (X-Resource): a window's own _NET_WM_PID is
// whatever its client wrote there.
std::optional<std::uint32_t> window_x_resource_pid(xcb_connection_t* conn, xcb_window_t window, Deadline deadline);

// Runs `query` on a thread of its own and waits for it until the deadline; a
// query still running then is abandoned (connecting alone can block).
template <class T>
std::optional<T> query_on_own_thread(std::function<std::optional<T>()> query, Deadline deadline) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto answer = promise->get_future();
  try {
    std::thread([promise, query = std::move(query)] {
      std::optional<T> value;
      try {
        value = query();
      } catch (...) {
      }
      promise->set_value(std::move(value));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace quillory::x11

namespace quillory {

// The window's WM_CLASS and its client's process, on a connection of its
// own; each is none when missing or not answered by the deadline.
WindowFacts window_facts_until(const std::optional<std::string>& display, std::uint64_t window, Deadline deadline);

}  // namespace quillory
