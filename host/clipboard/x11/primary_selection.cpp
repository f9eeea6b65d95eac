#include "clipboard/x11/primary_selection.h"

#include <poll.h>

#include <cstring>
#include <vector>

#include "clipboard/text_encoding.h"
#include "clipboard/x11/connection.h"
#include "clipboard/x11/window_facts.h"
#include "clipboard/x11/x11_clipboard.h"

namespace quillory {
namespace {

using x11::Connection;
using x11::wait_reply;

using EventPtr = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

std::uint8_t event_type(const xcb_generic_event_t* event) { return event->response_type & 0x7f; }

// The next event, or null once the deadline passes or the connection breaks.
EventPtr next_event(xcb_connection_t* conn, Deadline deadline) {
  while (true) {
    if (auto* event = xcb_poll_for_event(conn)) return EventPtr(event, &std::free);
    if (xcb_connection_has_error(conn)) return EventPtr(nullptr, &std::free);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return EventPtr(nullptr, &std::free);
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
}

xcb_atom_t intern(xcb_connection_t* conn, const char* name, Deadline deadline) {
  auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  auto reply = wait_reply<xcb_intern_atom_reply_t>(conn, cookie.sequence, deadline);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// An unmapped window of our own on the default screen.
xcb_window_t own_window(const Connection& connection) {
  auto* conn = connection.get();
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < connection.screen_number() && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return XCB_NONE;
  xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screens.data->root_visual, XCB_CW_EVENT_MASK, mask);
  return window;
}

std::optional<std::string> convert_primary(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t target,
                                           xcb_atom_t property, Deadline deadline) {
  xcb_convert_selection(conn, window, XCB_ATOM_PRIMARY, target, property, XCB_CURRENT_TIME);
  xcb_flush(conn);
  while (auto event = next_event(conn, deadline)) {
    if (event_type(event.get()) != XCB_SELECTION_NOTIFY) continue;
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
    if (notify->requestor != window || notify->selection != XCB_ATOM_PRIMARY) continue;
    if (notify->property == XCB_ATOM_NONE) return std::nullopt;
    // One property, whole: a selected span of text is far below the cap;
    // a larger (INCR) answer is refused rather than half read.
    constexpr std::uint32_t words = x11::kMaxClipboardTextBytes / 4;
    auto cookie = xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
    auto reply = wait_reply<xcb_get_property_reply_t>(conn, cookie.sequence, deadline);
    if (!reply || reply->type != target || reply->format != 8 || reply->bytes_after != 0) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }
  return std::nullopt;
}

PrimarySelection read_primary(const std::optional<std::string>& display, Deadline deadline) {
  PrimarySelection found;
  Connection connection(display);
  if (connection.broken()) return found;
  auto* conn = connection.get();
  auto owner_cookie = xcb_get_selection_owner(conn, XCB_ATOM_PRIMARY);
  auto owner = wait_reply<xcb_get_selection_owner_reply_t>(conn, owner_cookie.sequence, deadline);
  if (!owner || owner->owner == XCB_NONE) return found;
  found.owner_pid = x11::window_client_pid(conn, owner->owner, deadline);
  const xcb_window_t window = own_window(connection);
  const xcb_atom_t utf8 = intern(conn, "UTF8_STRING", deadline);
  const xcb_atom_t property = intern(conn, "_QUILLORY_PRIMARY", deadline);
  if (window == XCB_NONE || utf8 == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return found;
  if (auto text = convert_primary(conn, window, utf8, property, deadline)) {
    found.text = repair_utf8(*text);
  } else if (auto latin1 = convert_primary(conn, window, XCB_ATOM_STRING, property, deadline)) {
    found.text = latin1_to_utf8(*latin1);
  }
  return found;
}

class X11PrimaryTextOffer final : public PrimaryTextOffer {
 public:
  X11PrimaryTextOffer(Connection connection, std::string text)
      : connection_(std::move(connection)), text_(std::move(text)) {}
  ~X11PrimaryTextOffer() override {
    if (window_ != XCB_NONE && !connection_.broken()) {
      xcb_destroy_window(connection_.get(), window_);
      xcb_flush(connection_.get());
    }
  }

  bool take(Deadline deadline) {
    auto* conn = connection_.get();
    window_ = own_window(connection_);
    utf8_ = intern(conn, "UTF8_STRING", deadline);
    targets_ = intern(conn, "TARGETS", deadline);
    text_atom_ = intern(conn, "TEXT", deadline);
    compound_ = intern(conn, "COMPOUND_TEXT", deadline);
    if (window_ == XCB_NONE || !utf8_ || !targets_ || !text_atom_ || !compound_) return false;
    xcb_set_selection_owner(conn, window_, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    auto cookie = xcb_get_selection_owner(conn, XCB_ATOM_PRIMARY);
    auto owner = wait_reply<xcb_get_selection_owner_reply_t>(conn, cookie.sequence, deadline);
    return owner && owner->owner == window_;
  }

  bool serve_until(Deadline deadline) override {
    auto* conn = connection_.get();
    while (auto event = next_event(conn, deadline)) {
      const auto type = event_type(event.get());
      if (type == XCB_SELECTION_CLEAR) return false;
      if (type != XCB_SELECTION_REQUEST) continue;
      if (answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()))) return true;
    }
    return false;
  }

 private:
  // True when this request took the text itself (not just the list of targets).
  bool answer(const xcb_selection_request_event_t& request) {
    auto* conn = connection_.get();
    // Clients from before ICCCM 2 name no property: the target is the property.
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool handed_over = false;
    if (request.selection != XCB_ATOM_PRIMARY || request.owner != window_) {
      property = XCB_ATOM_NONE;
    } else if (request.target == targets_) {
      const xcb_atom_t offered[] = {targets_, utf8_, text_atom_, XCB_ATOM_STRING, compound_};
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          std::size(offered), offered);
    } else if (request.target == utf8_ || request.target == text_atom_) {
      put(request.requestor, property, utf8_, text_);
      handed_over = true;
    } else if (request.target == XCB_ATOM_STRING || request.target == compound_) {
      // Latin-1 is also compound text's initial character set.
      put(request.requestor, property, request.target, utf8_to_latin1(text_));
      handed_over = true;
    } else {
      property = XCB_ATOM_NONE;
    }
    x11::send_selection_notify(conn, request, property);
    xcb_flush(conn);
    return handed_over && property != XCB_ATOM_NONE;
  }

  void put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const std::string& data) {
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
  }

  Connection connection_;
  std::string text_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, text_atom_ = XCB_ATOM_NONE, compound_ = XCB_ATOM_NONE;
};

}  // namespace

PrimarySelection read_primary_text_until(const std::optional<std::string>& display, Deadline deadline) {
  auto found = x11::query_on_own_thread<PrimarySelection>(
      [display, deadline] { return read_primary(display, deadline); }, deadline);
  return found ? std::move(*found) : PrimarySelection{};
}

std::unique_ptr<PrimaryTextOffer> offer_primary_text(const std::optional<std::string>& display, std::string text,
                                                     Deadline deadline) {
  // Connecting can block on a stuck server: done on a thread of its own.
  auto connection = x11::query_on_own_thread<std::shared_ptr<Connection>>(
      [display]() -> std::optional<std::shared_ptr<Connection>> {
        auto made = std::make_shared<Connection>(display);
        if (made->broken()) return std::nullopt;
        xcb_get_maximum_request_length(made->get());  // a round trip the first time
        return made;
      },
      deadline);
  if (!connection) return nullptr;
  // One large property: the text must fit in one request.
  const std::uint64_t max_bytes = std::uint64_t{xcb_get_maximum_request_length((*connection)->get())} * 4;
  if (text.size() + 64 > max_bytes) return nullptr;
  auto offer = std::make_unique<X11PrimaryTextOffer>(std::move(**connection), std::move(text));
  if (!offer->take(deadline)) return nullptr;
  return offer;
}

}  // namespace quillory
