#pragma once
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clipboard/backend.h"
#include "clipboard/native_command.h"

namespace quillory::x11 {

// The one guard of an X connection: every connection the host opens goes
// through it, and it disconnects when it goes.
class Connection {
 public:
  Connection() = default;
  // Connects to `display` (none: $DISPLAY); check error() before use.
  explicit Connection(const std::optional<std::string>& display)
      : conn_(xcb_connect(display ? display->c_str() : nullptr, &screen_number_)) {}
  ~Connection() { reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), screen_number_(other.screen_number_) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      reset();
      conn_ = std::exchange(other.conn_, nullptr);
      screen_number_ = other.screen_number_;
    }
    return *this;
  }

  xcb_connection_t* get() const { return conn_; }
  int screen_number() const { return screen_number_; }
  // xcb's error code; 0 while the connection is good.
  int error() const { return conn_ ? xcb_connection_has_error(conn_) : XCB_CONN_ERROR; }
  bool broken() const { return error() != 0; }
  void reset() {
    if (conn_) xcb_disconnect(std::exchange(conn_, nullptr));
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  int screen_number_ = 0;
};

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// Waits for one reply, reading the socket without blocking past the deadline
// or past `interrupt` being raised. A reply given up on is discarded.
template <class Reply>
ReplyPtr<Reply> wait_reply(xcb_connection_t* conn, unsigned int sequence, Deadline deadline,
                           const ReadInterrupt* interrupt = nullptr) {
  ReplyPtr<Reply> none(nullptr, &std::free);
  if (xcb_flush(conn) <= 0) return none;
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, sequence, &reply, &error)) {
      std::free(error);
      return ReplyPtr<Reply>(static_cast<Reply*>(reply), &std::free);
    }
    if (xcb_connection_has_error(conn)) return none;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (interrupt && interrupt->raised())) {
      xcb_discard_reply(conn, sequence);
      return none;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
}

// Tells a requestor how its selection request ended: `property` holds the
// answer, or XCB_NONE for a refusal.
inline void send_selection_notify(xcb_connection_t* conn, const xcb_selection_request_event_t& request,
                                  xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
}

}  // namespace quillory::x11
