// A CLIPBOARD owner that misbehaves in one chosen way, for the reader's
// robustness tests. Run as a process of its own:
//
//   quillory_hostile_owner MODE [BYTES]
//
//   silent          owns the selection and never answers a request
//   incr-stall      answers text with INCR, sends one chunk, then stops
//   drip            INCR text, one byte every 700 ms, for ever
//   targets-flood   TARGETS lists 10,000 atoms; text is "flood ok"
//   big-text BYTES  BYTES of text through INCR, its size announced
//   unannounced BYTES  the same with a size of 0 announced (a lying owner)
//   invalid-utf8    UTF8_STRING bytes that are not UTF-8
//   flip            takes the selection back 100 times a second, alternating
//                   between two windows, each serving "flip N"
//
// Prints "READY" once it owns the selection. Ends when its standard input
// closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

xcb_connection_t* conn;
xcb_screen_t* screen;

xcb_atom_t atom(const std::string& name) {
  auto reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, name.size(), name.c_str()), nullptr);
  xcb_atom_t a = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return a;
}

xcb_window_t make_window() {
  xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, XCB_CW_EVENT_MASK, values);
  return window;
}

// One outgoing INCR transfer; a new request replaces it.
struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::uint64_t total = 0;
  std::uint64_t sent = 0;
  bool waiting_delete = true;
  std::optional<Clock::time_point> next_at;  // a chunk due once this passes
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const std::string mode = argv[1];
  const std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;

  int screen_number = 0;
  conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) return 2;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  screen = it.data;

  const xcb_atom_t clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), utf8 = atom("UTF8_STRING"),
                   incr = atom("INCR");
  std::vector<xcb_atom_t> flood;
  if (mode == "targets-flood") {
    flood = {targets, utf8};
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (int i = 0; i < 10'000; ++i) {
      const auto name = "QUILLORY_FLOOD_" + std::to_string(i);
      cookies.push_back(xcb_intern_atom(conn, 0, name.size(), name.c_str()));
    }
    for (auto cookie : cookies) {
      auto reply = xcb_intern_atom_reply(conn, cookie, nullptr);
      if (reply) flood.push_back(reply->atom);
      std::free(reply);
    }
  }

  const xcb_window_t windows[2] = {make_window(), make_window()};
  int owner = 0;
  std::uint64_t flips = 0;
  xcb_set_selection_owner(conn, windows[0], clipboard, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  std::printf("READY\n");
  std::fflush(stdout);

  const std::size_t chunk_size = mode == "drip" ? 1 : 256 * 1024;
  const std::string chunk(chunk_size, 'x');
  Transfer transfer;
  auto next_flip = Clock::now() + 10ms;

  auto send_chunk = [&] {
    const auto left = transfer.total - transfer.sent;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, chunk.size()));
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8, n,
                        chunk.data());
    transfer.sent += n;
    transfer.waiting_delete = true;
    transfer.next_at.reset();
    if (n == 0) transfer = Transfer{};
  };

  pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (true) {
    while (auto* event = xcb_poll_for_event(conn)) {
      const auto kind = event->response_type & 0x7F;
      if (kind == XCB_SELECTION_REQUEST && mode != "silent") {
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = request->property ? request->property : request->target;
        const bool text_target = request->target == utf8 || request->target == XCB_ATOM_STRING;
        if (request->target == targets) {
          std::vector<xcb_atom_t> offered = flood.empty() ? std::vector<xcb_atom_t>{targets, utf8} : flood;
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, XCB_ATOM_ATOM, 32,
                              offered.size(), offered.data());
        } else if (!text_target) {
          notify.property = XCB_NONE;
        } else if (mode == "incr-stall" || mode == "drip" || mode == "big-text" || mode == "unannounced") {
          const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
          xcb_change_window_attributes(conn, request->requestor, XCB_CW_EVENT_MASK, mask);
          transfer = Transfer{request->requestor, notify.property, request->target,
                              mode == "big-text" || mode == "unannounced" ? bytes : std::uint64_t{4096}};
          const std::uint32_t announced =
              mode == "unannounced" ? 0
                                    : static_cast<std::uint32_t>(std::min<std::uint64_t>(transfer.total, UINT32_MAX));
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, incr, 32, 1,
                              &announced);
        } else {
          std::string text = mode == "targets-flood"  ? "flood ok"
                             : mode == "invalid-utf8" ? std::string("bad \xFF\xFE \xC3 \xED\xA0\x80 end")
                             : mode == "flip"         ? "flip " + std::to_string(flips)
                                                      : "hostile";
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, request->target, 8,
                              text.size(), text.data());
        }
        xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
      } else if (kind == XCB_PROPERTY_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->state == XCB_PROPERTY_DELETE && notify->window == transfer.requestor &&
            notify->atom == transfer.property && transfer.waiting_delete) {
          transfer.waiting_delete = false;
          if (mode == "incr-stall" && transfer.sent > 0) {
            // stops here: the reader waits for a chunk that never comes
          } else if (mode == "drip") {
            transfer.next_at = Clock::now() + 700ms;
          } else {
            send_chunk();
          }
        }
      }
      std::free(event);
    }
    if (transfer.next_at && Clock::now() >= *transfer.next_at) send_chunk();
    if (mode == "flip" && Clock::now() >= next_flip) {
      owner = 1 - owner;
      ++flips;
      xcb_set_selection_owner(conn, windows[owner], clipboard, XCB_CURRENT_TIME);
      next_flip += 10ms;
    }
    xcb_flush(conn);
    if (xcb_connection_has_error(conn)) return 3;
    int timeout = 1000;
    if (mode == "flip") timeout = 5;
    if (transfer.next_at) timeout = 50;
    ::poll(fds, 2, timeout);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  xcb_disconnect(conn);
  return 0;
}
