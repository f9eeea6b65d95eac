// A small X11 client the paste and capture tests work against, run as a
// process of its own so its _NET_WM_PID is a pid other than the tests'.
//
//   quillory_x11_peer [--pid-format 32|16|zero|none] [--own TEXT]
//                     [--copy-text TEXT] [--activate] [--switch-on-paste]
//                     [--own-png FILE]
//
// Prints "READY <window> <pid>" once set up. Ctrl+C takes CLIPBOARD with the
// copy text ("COPIED"); Ctrl+V prints "KEY ctrl+v", reads CLIPBOARD and prints
// "PASTED <hex>". With --shift-insert, Shift+Insert reads PRIMARY the same
// way, as xterm does ("KEY shift+Insert"); so does the line "ASK_PRIMARY".
// "OWN_PRIMARY <text>" takes PRIMARY with that text ("OWNED_PRIMARY"); each
// request for its text prints "SERVED PRIMARY".
// With --switch-on-paste another window becomes active when Ctrl+V arrives.
// With --own-png it owns CLIPBOARD with the PNG file's bytes as image/png and
// prints "SERVED <target>" for every request it answers or refuses; the line
// "REOWN" on its standard input takes the selection again ("REOWNED").
// "OWN <text>" takes CLIPBOARD with that text ("OWNED"); the first request for
// the text after it prints "ASKED <ms since OWN>", how long a clipboard
// watcher took to notice the change.
// Ends when its standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"

using quillory::hex;

namespace {

// The helpers below use these without checking them, so main must set both before it makes a
// window; atom() and keycodes_for() need only the connection.
xcb_connection_t* conn;
xcb_screen_t* screen;

// Creates the atom if the server does not know the name yet (the 0 turns off only_if_exists) and
// blocks for the answer. A failed request gives XCB_NONE. The reply comes from malloc, so it is
// freed here.
xcb_atom_t atom(const char* name) {
  auto reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return a;
}

// A round trip: everything sent before it has been carried out by the server.
void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

// The sync comes first so that whoever reads the line can rely on the server having carried out
// the requests before it, such as a change of selection owner. The flush is needed because stdout
// is fully buffered when it is a pipe.
void say(const std::string& line) {
  sync();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Makes, titles and maps a window. "32" writes the pid as one normal CARDINAL, "zero" writes a
// well-formed property holding 0, "16" splits the pid in two, and any other value leaves
// _NET_WM_PID off altogether.
xcb_window_t make_window(const std::string& pid_format) {
  xcb_window_t window = xcb_generate_id(conn);
  // The values must stand in the order of their mask bits: back pixel first, then event mask.
  std::uint32_t values[] = {screen->white_pixel,
                            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const char* title = "quillory-x11-peer";
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, std::strlen(title),
                      title);
  auto wm_pid = atom("_NET_WM_PID");
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  if (pid_format == "32") {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  } else if (pid_format == "zero") {
    std::uint32_t zero = 0;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &zero);
  } else if (pid_format == "16") {
    // Low half first: pid 70000 becomes {4464, 1}, since 1 * 65536 + 4464 = 70000.
    std::uint16_t half[2] = {static_cast<std::uint16_t>(pid & 0xFFFF), static_cast<std::uint16_t>(pid >> 16)};
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, wm_pid, XCB_ATOM_CARDINAL, 16, 2, half);
  }
  // Mapped only after the properties are set, so a window manager finds them when it handles the
  // map request.
  xcb_map_window(conn, window);
  xcb_flush(conn);
  return window;
}

// Only the presence of a window id on the root is tested; the window it names is not looked up.
bool window_manager_running() {
  auto check = atom("_NET_SUPPORTING_WM_CHECK");
  auto reply =
      xcb_get_property_reply(conn, xcb_get_property(conn, 0, screen->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  bool running = reply && xcb_get_property_value_length(reply) >= 4;
  std::free(reply);
  return running;
}

xcb_window_t active_window() {
  auto reply = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  // Stays XCB_NONE when the property is missing. The request counts in 32-bit units and the length
  // in bytes, so one window id is 1 there and 4 here.
  xcb_window_t w = XCB_NONE;
  if (reply && xcb_get_property_value_length(reply) >= 4) std::memcpy(&w, xcb_get_property_value(reply), 4);
  std::free(reply);
  return w;
}

// With a window manager, ask it; without one, play its part on the root window.
void activate(xcb_window_t window) {
  auto net_active = atom("_NET_ACTIVE_WINDOW");
  if (window_manager_running()) {
    // The request is repeated every 10 ms until the root property names the window, since a window
    // manager may not have taken charge of a new window yet. After 200 tries, a little over two
    // seconds, it returns without reporting anything.
    for (int i = 0; i < 200 && active_window() != window; ++i) {
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = window;
      message.type = net_active;
      message.data.data32[0] = 2;  // a pager's request, honoured without a user timestamp
      // Sent to the root with the substructure masks, because those are the events a window
      // manager selects there.
      xcb_send_event(conn, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
      xcb_flush(conn);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return;
  }
  auto supported = atom("_NET_SUPPORTED");
  // Lets a client that looks for support first go on to read the active window.
  // _NET_SUPPORTING_WM_CHECK is left unset, so a later activate() takes this same path again.
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, screen->root, supported, XCB_ATOM_ATOM, 32, 1, &net_active);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, screen->root, net_active, XCB_ATOM_WINDOW, 32, 1, &window);
  // Key presses follow the input focus, not the property, so both are set. The window must be
  // viewable for this, which it is once make_window has mapped it with no window manager to
  // intercept.
  xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(conn);
}

// Finds each keycode that carries the keysym in any of its columns, with or without modifiers. The
// result is empty if the mapping cannot be read.
std::vector<xcb_keycode_t> keycodes_for(xcb_keysym_t keysym) {
  const auto* setup = xcb_get_setup(conn);
  auto count = setup->max_keycode - setup->min_keycode + 1;
  auto reply = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
  std::vector<xcb_keycode_t> codes;
  if (!reply) return codes;
  auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < reply->keysyms_per_keycode; ++j) {
      // The table is flat, one row per keycode. With min_keycode 8 and 7 keysyms per code, entry
      // 322 is row 46, column 0, and stands for keycode 54.
      if (syms[i * reply->keysyms_per_keycode + j] == keysym) {
        codes.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + i));
        // One match is enough; going on could add the same code twice.
        break;
      }
    }
  }
  std::free(reply);
  return codes;
}

bool contains(const std::vector<xcb_keycode_t>& codes, xcb_keycode_t code) {
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

}  // namespace

// Sets up the window and selections, then alternates between emptying the X event queue and
// waiting for the socket or standard input. Returns 0 when input ends, 2 if the display cannot be
// opened, 3 if the connection is lost and 4 if the image does not fit one request.
int main(int argc, char** argv) {
  std::string pid_format = "32", own_text, copy_text, png;
  bool own_png = false;
  bool own = false, activate_at_start = false, switch_on_paste = false, shift_insert = false;
  // An unknown option, or one whose value is missing, is passed over silently.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pid-format" && i + 1 < argc) pid_format = argv[++i];
    else if (arg == "--own" && i + 1 < argc) own = true, own_text = argv[++i];
    else if (arg == "--copy-text" && i + 1 < argc) copy_text = argv[++i];
    else if (arg == "--activate") activate_at_start = true;
    else if (arg == "--switch-on-paste") switch_on_paste = true;
    else if (arg == "--shift-insert") shift_insert = true;
    else if (arg == "--own-png" && i + 1 < argc) {
      std::ifstream file(argv[++i], std::ios::binary);
      png.assign(std::istreambuf_iterator<char>(file), {});
      // Setting own as well makes the peer take CLIPBOARD at startup through the same path as
      // --own.
      own = own_png = true;
    }
  }
  int screen_number = 0;
  conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) return 2;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  screen = it.data;

  // Interned once, so the event loop can compare atoms without a round trip. The incoming atom
  // names the property on our own window where pasted text is delivered.
  const auto clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), utf8 = atom("UTF8_STRING"),
             incoming = atom("QUILLORY_PEER_PASTE"), image_png = atom("image/png");
  // The image goes in one property, so it must fit one request.
  if (own_png && png.size() + 64 > std::uint64_t{xcb_get_maximum_request_length(conn)} * 4) return 4;
  // Latin-1 keysyms equal their character codes, so the letters can be passed directly. The codes
  // are looked up once and kept for the whole run.
  const auto c_keys = keycodes_for('c'), v_keys = keycodes_for('v'), insert_keys = keycodes_for(0xff63);
  xcb_window_t window = make_window(pid_format);
  // The CLIPBOARD text at this moment; Ctrl+C and OWN replace it, REOWN leaves it alone. PRIMARY
  // has its own text, so the two selections never mix.
  std::string serving = own_text, primary_text;
  if (own) xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
  if (activate_at_start) activate(window);
  xcb_flush(conn);
  // Printed after the startup ownership and activation requests, so a test may begin as soon as it
  // reads this line.
  say("READY " + std::to_string(window) + " " + std::to_string(getpid()));

  pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string commands;
  std::chrono::steady_clock::time_point owned_at;
  bool waiting_for_ask = false;
  while (true) {
    // The queue must be empty before poll(): while waiting for a reply, as sync() does, xcb may
    // already have read events off the socket, and poll() would not wake for those.
    while (auto* event = xcb_poll_for_event(conn)) {
      // The top bit marks events sent by another client. SelectionNotify arrives that way, so
      // without the mask it would miss its case.
      switch (event->response_type & 0x7F) {
        case XCB_KEY_PRESS: {
          auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
          if (shift_insert && (key->state & XCB_MOD_MASK_SHIFT) && contains(insert_keys, key->detail)) {
            say("KEY shift+Insert");
            // This only asks. The text arrives later as a SelectionNotify, and if this peer is
            // itself the owner, the request first comes back through this same loop.
            xcb_convert_selection(conn, window, XCB_ATOM_PRIMARY, utf8, incoming, XCB_CURRENT_TIME);
            break;
          }
          if (!(key->state & XCB_MOD_MASK_CONTROL)) break;
          if (contains(c_keys, key->detail) && !copy_text.empty()) {
            serving = copy_text;
            xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
            say("COPIED");
          } else if (contains(v_keys, key->detail)) {
            say("KEY ctrl+v");
            if (switch_on_paste) {
              // The other window is made active before the text is requested, so the conversion
              // below is made for a window that is no longer the active one.
              auto other = make_window("32");
              activate(other);
              say("SWITCHED " + std::to_string(other));
            }
            xcb_convert_selection(conn, window, clipboard, utf8, incoming, XCB_CURRENT_TIME);
          }
          break;
        }
        case XCB_SELECTION_REQUEST: {
          auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
          // The answer echoes the request so the requestor can match it. The data goes into a
          // property on the requestor's window; a property of XCB_NONE in the answer means
          // refusal.
          xcb_selection_notify_event_t notify{};
          notify.response_type = XCB_SELECTION_NOTIFY;
          notify.time = request->time;
          notify.requestor = request->requestor;
          notify.selection = request->selection;
          notify.target = request->target;
          // Old clients may name no property; by convention the target atom then serves as the
          // name.
          notify.property = request->property ? request->property : request->target;
          if (request->selection == XCB_ATOM_PRIMARY) {
            if (request->target == utf8) {
              xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, utf8, 8,
                                  primary_text.size(), primary_text.data());
              say("SERVED PRIMARY");
            } else {
              // PRIMARY is offered as UTF8_STRING alone; even TARGETS is refused.
              notify.property = XCB_NONE;
            }
          } else if (own_png) {
            // With --own-png this branch takes every CLIPBOARD request, so text set by Ctrl+C or
            // OWN is not handed out.
            if (request->target == targets) {
              xcb_atom_t offered[] = {targets, image_png};
              xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, XCB_ATOM_ATOM, 32,
                                  2, offered);
              // The property is in place when this line appears, but the notify to the requestor
              // is sent only afterwards.
              say("SERVED TARGETS");
            } else if (request->target == image_png) {
              xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, image_png, 8,
                                  png.size(), png.data());
              say("SERVED image/png");
            } else {
              notify.property = XCB_NONE;
              say("SERVED other");
            }
          } else if (request->target == targets) {
            xcb_atom_t offered[] = {targets, utf8};
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, XCB_ATOM_ATOM, 32, 2,
                                offered);
          } else if (request->target == utf8 || request->target == XCB_ATOM_STRING) {
            // Only the first text request after OWN is timed. A TARGETS request does not end the
            // wait.
            if (waiting_for_ask) {
              waiting_for_ask = false;
              const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - owned_at);
              say("ASKED " + std::to_string(ms.count()));
            }
            // The same bytes go out for UTF8_STRING and STRING; only the type differs.
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, request->target, 8,
                                serving.size(), serving.data());
          } else {
            notify.property = XCB_NONE;
          }
          // Must follow the property write, since the requestor reads the property on receiving
          // this. An empty event mask delivers it to the client that created the window.
          xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
          break;
        }
        case XCB_SELECTION_NOTIFY: {
          auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
          std::string text;
          // XCB_NONE means no owner or a refusal. The text then stays empty and PASTED is still
          // printed, so a test gets its line either way.
          if (notify->property != XCB_NONE) {
            // Reads up to 2^20 units of 4 bytes, 4 MiB, and deletes the property once it has been
            // read whole.
            auto reply = xcb_get_property_reply(
                conn, xcb_get_property(conn, 1, window, incoming, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
            if (reply) {
              text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                          xcb_get_property_value_length(reply));
              std::free(reply);
            }
          }
          say("PASTED " + hex(text));
          break;
        }
        default:
          break;
      }
      std::free(event);
      // A selection answer may still sit in xcb's buffer; this sends it before the loop goes back
      // to waiting.
      xcb_flush(conn);
    }
    if (xcb_connection_has_error(conn)) return 3;
    ::poll(fds, 2, 1000);
    // A closed pipe may report POLLHUP alone. Bytes still in it are read first; then read() gives
    // 0 and the loop ends.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      commands.append(buffer, static_cast<std::size_t>(n));
      // A read may end in mid-line, so the rest is kept: "OWN a\nREO" runs OWN with "a" and leaves
      // "REO" for the next read.
      for (auto end = commands.find('\n'); end != std::string::npos; end = commands.find('\n')) {
        const auto command = commands.substr(0, end);
        commands.erase(0, end + 1);
        if (command == "ASK_PRIMARY") {
          xcb_convert_selection(conn, window, XCB_ATOM_PRIMARY, utf8, incoming, XCB_CURRENT_TIME);
          // Needed because no say() follows; the other commands are flushed by its round trip.
          xcb_flush(conn);
        } else if (command.rfind("OWN_PRIMARY ", 0) == 0) {
          primary_text = command.substr(12);
          xcb_set_selection_owner(conn, window, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
          say("OWNED_PRIMARY");
        } else if (command == "REOWN") {
          xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
          say("REOWNED");
        } else if (command.rfind("OWN ", 0) == 0) {
          serving = command.substr(4);
          xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
          // The request leaves before the clock is read, and the clock is read before say(),
          // because a watcher may already be asking during that round trip.
          xcb_flush(conn);
          owned_at = std::chrono::steady_clock::now();
          waiting_for_ask = true;
          say("OWNED");
        }
      }
    }
  }
  xcb_disconnect(conn);
  return 0;
}
