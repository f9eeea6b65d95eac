// A CLIPBOARD requestor for the serving tests, run as a process of its own:
//
//   quillory_selection_requestor
//
// Prints "READY" once its window exists, then takes commands on its
// standard input, one a line:
//
//   ASK      asks the owner for UTF8_STRING once; prints "ANSWERED BYTES"
//            with the bytes it got, or "ANSWERED NONE" for a refusal
//   FLOOD [RATE [WINDOWS [COUNT]]]  asks for UTF8_STRING without ever
//            waiting for an answer, as fast as the X server takes it (or RATE
//            requests a second; 0 is as fast), from WINDOWS windows of its
//            own in turn (1), until the next line comes, standard input
//            closes or COUNT requests are made (0: no end). Then
//            reads answers for up to 10 s more, until every request has one,
//            and prints "FLOODED N ANSWERED M": requests made, and answers
//            (data or a refusal) they got
//
// Ends when its standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

xcb_connection_t* conn;

xcb_atom_t atom(const char* name) {
  auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return a;
}

// A whole line from standard input, without waiting: "" when none is there
// yet; false when it closed.
bool read_command(std::string& buffer, std::string& line, int timeout_ms) {
  line.clear();
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, timeout_ms) > 0) {
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (auto end = buffer.find('\n'); end != std::string::npos) {
    line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
  }
  return true;
}

}  // namespace

int main() {
  int screen_number = 0;
  conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) return 2;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  const xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screens.data->root_visual, XCB_CW_EVENT_MASK, values);
  const xcb_atom_t clipboard = atom("CLIPBOARD"), utf8 = atom("UTF8_STRING"), property = atom("_REQUESTOR_DATA");
  std::printf("READY %u\n", window);
  std::fflush(stdout);

  std::uint64_t sent = 0;  // since the last FLOOD began
  std::string buffer, line;
  while (read_command(buffer, line, 1000)) {
    if (line == "ASK") {
      xcb_delete_property(conn, window, property);
      xcb_convert_selection(conn, window, clipboard, utf8, property, XCB_CURRENT_TIME);
      xcb_flush(conn);
      // Blocks: the test bounds the wait for the answer line itself.
      while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
        const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        const auto got = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
        std::free(event);
        if (!notified) continue;
        if (got == XCB_NONE) {
          std::printf("ANSWERED NONE\n");
        } else {
          auto* reply = xcb_get_property_reply(
              conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
          const int length = reply ? xcb_get_property_value_length(reply) : 0;
          const std::string bytes(reply ? static_cast<const char*>(xcb_get_property_value(reply)) : "",
                                  static_cast<std::size_t>(length));
          std::free(reply);
          std::printf("ANSWERED %s\n", bytes.c_str());
        }
        std::fflush(stdout);
        break;
      }
    } else if (line.rfind("FLOOD", 0) == 0) {
      sent = 0;
      std::uint64_t answered = 0;
      char* rest_of_line = nullptr;
      const double rate = line.size() > 6 ? std::strtod(line.c_str() + 6, &rest_of_line) : 0;
      const long count = rest_of_line ? std::strtol(rest_of_line, &rest_of_line, 10) : 0;
      const unsigned long long limit = rest_of_line ? std::strtoull(rest_of_line, nullptr, 10) : 0;
      std::vector<xcb_window_t> windows{window};
      for (long i = 1; i < count; ++i) {
        windows.push_back(xcb_generate_id(conn));
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, windows.back(), screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screens.data->root_visual, 0, nullptr);
      }
      auto take_answers = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
          if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) ++answered;
          std::free(event);
        }
      };
      const auto began = std::chrono::steady_clock::now();
      pollfd in{STDIN_FILENO, POLLIN, 0};
      while ((limit == 0 || sent < limit) && ::poll(&in, 1, 0) == 0) {
        if (rate > 0) {
          std::this_thread::sleep_until(began + std::chrono::duration<double>((sent + 1000) / rate));
        }
        for (int i = 0; i < 1000; ++i) {
          xcb_convert_selection(conn, windows[(sent + i) % windows.size()], clipboard, utf8, property,
                                XCB_CURRENT_TIME);
        }
        sent += 1000;
        xcb_flush(conn);
        take_answers();
        if (xcb_connection_has_error(conn)) return 3;
      }
      char rest[256];
      if ((limit == 0 || sent < limit) && ::read(STDIN_FILENO, rest, sizeof rest) <= 0) break;
      const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (answered < sent && std::chrono::steady_clock::now() < stop_by) {
        pollfd x{xcb_get_file_descriptor(conn), POLLIN, 0};
        ::poll(&x, 1, 100);
        take_answers();
        if (xcb_connection_has_error(conn)) return 3;
      }
      std::printf("FLOODED %llu ANSWERED %llu\n", static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(answered));
      std::fflush(stdout);
    }
    if (xcb_connection_has_error(conn)) return 3;
  }
  xcb_disconnect(conn);
  return 0;
}
