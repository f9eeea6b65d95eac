#include "clipboard/capture_observation.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>

#include "clipboard/clipboard.h"
#include "clipboard/fingerprint.h"
#include "framework/app.h"

namespace quillory {

std::atomic<bool>& X11_QUERY_IN_FLIGHT = *new std::atomic<bool>(false);

namespace {

using Answer = std::optional<std::uint32_t>;

struct Connection {
  xcb_connection_t* conn = nullptr;
  explicit Connection(const std::optional<std::string>& display) {
    conn = xcb_connect(display ? display->c_str() : nullptr, nullptr);
  }
  ~Connection() {
    if (conn) xcb_disconnect(conn);
  }
  bool broken() const { return !conn || xcb_connection_has_error(conn); }
};

// Waits for one reply, reading the socket without blocking past the deadline.
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> wait_reply(xcb_connection_t* conn, unsigned int sequence,
                                                       Deadline deadline) {
  std::unique_ptr<Reply, decltype(&std::free)> none(nullptr, &std::free);
  if (xcb_flush(conn) <= 0) return none;
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, sequence, &reply, &error)) {
      std::free(error);
      return std::unique_ptr<Reply, decltype(&std::free)>(static_cast<Reply*>(reply), &std::free);
    }
    if (xcb_connection_has_error(conn)) return none;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return none;
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
}

std::optional<xcb_atom_t> intern_atom(xcb_connection_t* conn, const char* name, Deadline deadline) {
  auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  auto reply = wait_reply<xcb_intern_atom_reply_t>(conn, cookie.sequence, deadline);
  if (!reply) return std::nullopt;
  return reply->atom;
}

std::optional<xcb_window_t> clipboard_owner(xcb_connection_t* conn, Deadline deadline) {
  auto clipboard = intern_atom(conn, "CLIPBOARD", deadline);
  if (!clipboard) return std::nullopt;
  auto cookie = xcb_get_selection_owner(conn, *clipboard);
  auto reply = wait_reply<xcb_get_selection_owner_reply_t>(conn, cookie.sequence, deadline);
  if (!reply) return std::nullopt;
  return reply->owner;
}

bool time_left(const Clock& clock, Deadline deadline) {
  return remaining_until(deadline, clock) > std::chrono::nanoseconds::zero();
}

}  // namespace

std::optional<std::uint32_t> x11_clipboard_owner_until(const std::optional<std::string>& display, Deadline deadline) {
  Connection connection(display);
  if (connection.broken()) return std::nullopt;
  return clipboard_owner(connection.conn, deadline);
}

std::optional<std::uint32_t> clipboard_source_pid_until(const std::optional<std::string>& display, Deadline deadline) {
  Connection connection(display);
  if (connection.broken()) return std::nullopt;
  auto* conn = connection.conn;
  auto owner = clipboard_owner(conn, deadline);
  if (!owner || *owner == XCB_NONE) return std::nullopt;
  auto pid_atom = intern_atom(conn, "_NET_WM_PID", deadline);
  if (!pid_atom) return std::nullopt;
  auto cookie = xcb_get_property(conn, 0, *owner, *pid_atom, XCB_ATOM_CARDINAL, 0, 1);
  auto reply = wait_reply<xcb_get_property_reply_t>(conn, cookie.sequence, deadline);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  std::uint32_t pid = 0;
  std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
  if (pid == 0) return std::nullopt;
  return pid;
}

ObservationDeps observation_deps(fw::App& app) {
  ObservationDeps deps;
  // The read may answer late, on its own thread: it holds the clipboard, not the App.
  deps.read_text = [clipboard = app.try_state<Clipboard>()]() -> fw::Result<std::string> {
    if (!clipboard) throw std::runtime_error("clipboard component is not registered");
    return read_clipboard_text(*clipboard);
  };
  return deps;
}

std::optional<std::uint32_t> run_x11_query_until(const ObservationDeps& deps, const X11Query& query,
                                                 Deadline deadline) {
  auto& in_flight = *deps.x11_query_in_flight;
  if (!time_left(*deps.clock, deadline)) return std::nullopt;
  bool idle = false;
  if (!in_flight.compare_exchange_strong(idle, true)) return std::nullopt;
  if (!time_left(*deps.clock, deadline)) {
    in_flight.store(false, std::memory_order_release);
    return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto body = [promise, query, display = deps.display, deadline, flag = &in_flight] {
    Answer value;
    try {
      value = query(display, deadline);
    } catch (...) {
    }
    flag->store(false, std::memory_order_release);
    promise->set_value(value);
  };
  if (deps.start(kX11QueryThreadName, std::move(body))) {
    in_flight.store(false, std::memory_order_release);
    return std::nullopt;
  }
  if (answer.wait_for(remaining_until(deadline, *deps.clock)) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

fw::Result<ClipboardCaptureObservation> read_clipboard_capture_observation(const ObservationDeps& deps,
                                                                           Deadline deadline) {
  using R = fw::Result<ClipboardCaptureObservation>;
  const Clock& clock = *deps.clock;
  auto& gate = *deps.gate;
  if (!time_left(clock, deadline)) return R::fail(read_text::kTimedOut);

  if (!gate.admit_read_until(deadline)) return R::fail(read_text::kInFlight);
  if (!time_left(clock, deadline)) {
    gate.finish_read_worker();
    return R::fail(read_text::kTimedOut);
  }
  auto started = start_clipboard_read_worker(gate, deps.start, kSelectionReadThreadName, deps.read_text);
  if (!started) return R::fail(started.error());

  // Never joined: a read that answers late finds nobody waiting.
  auto& answer = started.value();
  if (answer.wait_for(remaining_until(deadline, clock)) != std::future_status::ready) {
    return R::fail(read_text::kTimedOut);
  }
  ClipboardCaptureObservation observation;
  try {
    auto read = answer.get();
    if (read) {
      observation.text = std::move(read.value());
    } else if (!is_expected_clipboard_content_miss(read.error())) {
      return R::fail(read.error());
    }
  } catch (const std::future_error&) {
    return R::fail(read_text::kDisconnected);
  }
  if (!time_left(clock, deadline)) return R::fail(read_text::kTimedOut);

  observation.owner_window = run_x11_query_until(deps, deps.owner_query, deadline);
  observation.source_pid = run_x11_query_until(deps, deps.pid_query, deadline);
  if (!time_left(clock, deadline)) return R::fail(read_text::kTimedOut);
  return observation;
}

}  // namespace quillory
