/*
 * Reads the text that PRIMARY holds, and offers a text as PRIMARY until a chosen client has
 * fetched it. A read looks up the owner first, then asks for UTF-8 and, if that gives nothing, for
 * Latin-1; the answer arrives in a property on a window of our own, whole or as an INCR transfer.
 * An offer connects on a helper thread, must then take the ownership, and answers requests on the
 * thread that calls serve_until. Failures show as missing text or a null offer.
 */
#include "clipboard/x11/primary_selection.h"

#include <poll.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "clipboard/selection_reply.h"
#include "clipboard/text_encoding.h"
#include "clipboard/x11/connection.h"
#include "clipboard/x11/window_facts.h"
#include "clipboard/x11/x11_clipboard.h"

namespace quillory {
namespace {

using x11::Connection;
using x11::wait_reply;

using EventPtr = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// The top bit marks events that a client sent with SendEvent, as selection notifies are, so it is
// masked off before types are compared.
std::uint8_t event_type(const xcb_generic_event_t* event) { return event->response_type & 0x7f; }

// The next event, or null once the deadline passes or the connection breaks.
EventPtr next_event(xcb_connection_t* conn, Deadline deadline) {
  while (true) {
    // Events that are already here win over the deadline, which is only tested once none is left.
    // Nothing is flushed in this loop: a caller must have flushed its requests, or it waits for an
    // answer to something the server never got.
    if (auto* event = xcb_poll_for_event(conn)) return EventPtr(event, &std::free);
    if (xcb_connection_has_error(conn)) return EventPtr(nullptr, &std::free);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return EventPtr(nullptr, &std::free);
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
}

// A late or failed answer becomes XCB_ATOM_NONE, which is 0, so callers can test the atom itself.
// The 0 passed for only_if_exists makes the server create a name it does not know yet.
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
  // An INCR read is driven by PropertyNotify events on this window; without this mask no chunk
  // would ever be noticed.
  const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screens.data->root_visual, XCB_CW_EVENT_MASK, mask);
  return window;
}

// The outcome of one conversion: data, or too_large, or neither when the owner refused, sent
// another type or did not answer in time. read_primary tries a second target only in the last
// case.
struct Converted {
  std::optional<std::string> data;
  bool too_large = false;
};

// Reads and deletes the property our window was given.
x11::ReplyPtr<xcb_get_property_reply_t> take_property(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                                                      Deadline deadline) {
  // One unit past the cap, so a larger value shows as bytes left over.
  constexpr std::uint32_t words = x11::kMaxClipboardTextBytes / 4 + 1;
  // The 1 asks the server to delete the property, which it does only when this reply leaves no
  // bytes over. During an INCR transfer that deletion is the signal for the owner to send the next
  // chunk.
  auto cookie = xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
  return wait_reply<xcb_get_property_reply_t>(conn, cookie.sequence, deadline);
}

std::string_view value_of(const xcb_get_property_reply_t& reply) {
  return {static_cast<const char*>(xcb_get_property_value(&reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(&reply))};
}

// An INCR transfer: the owner sends a chunk each time we delete the property,
// and an empty one at the end.
Converted read_incr(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t target, xcb_atom_t property,
                    std::string_view announced, Deadline deadline) {
  // The INCR property's own value announces the size. When the assembly will not start from it,
  // the text is reported as too large before a chunk is fetched.
  auto incr = IncrAssembly::start(announced, x11::kMaxClipboardTextBytes, std::nullopt);
  if (!incr) return {std::nullopt, true};
  while (auto event = next_event(conn, deadline)) {
    if (event_type(event.get()) != XCB_PROPERTY_NOTIFY) continue;
    auto* changed = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
    // Our own deletions raise PropertyNotify too, with the state "deleted"; only a new value on
    // our property is a chunk.
    if (changed->window != window || changed->atom != property || changed->state != XCB_PROPERTY_NEW_VALUE) continue;
    auto chunk = take_property(conn, window, property, deadline);
    if (!chunk) return {};
    switch (incr->add(chunk->type, value_of(*chunk), chunk->bytes_after)) {
      case IncrAssembly::Step::More:
        continue;
      case IncrAssembly::Step::Done:
        // The type is compared at the end, and a mismatch returns neither data nor too_large, so
        // the caller may still try its other target.
        if (incr->type() != target) return {};
        return {incr->take(), false};
      case IncrAssembly::Step::Refused:
        return {std::nullopt, true};
      case IncrAssembly::Step::WrongType:
        return {};
    }
  }
  return {};
}

Converted convert_primary(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t target, xcb_atom_t property,
                          xcb_atom_t incr, Deadline deadline) {
  xcb_convert_selection(conn, window, XCB_ATOM_PRIMARY, target, property, XCB_CURRENT_TIME);
  // next_event does not flush, so the request has to be pushed out here.
  xcb_flush(conn);
  while (auto event = next_event(conn, deadline)) {
    // The owner writes the property before it sends its notify, so the PropertyNotify for that
    // write is dropped here. Left in the queue, it would look like a first chunk to read_incr.
    if (event_type(event.get()) != XCB_SELECTION_NOTIFY) continue;
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
    if (notify->requestor != window || notify->selection != XCB_ATOM_PRIMARY) continue;
    if (notify->property == XCB_ATOM_NONE) return {};
    auto reply = take_property(conn, window, property, deadline);
    if (!reply) return {};
    // A property that does not exist has type 0, the same value as an INCR atom that could not be
    // interned; the first test keeps the two from matching.
    if (incr != XCB_ATOM_NONE && reply->type == incr)
      return read_incr(conn, window, target, property, value_of(*reply), deadline);
    if (reply->bytes_after != 0) return {std::nullopt, true};
    if (reply->type != target || reply->format != 8) return {};
    return {std::string(value_of(*reply)), false};
  }
  return {};
}

PrimarySelection read_primary(const std::optional<std::string>& display, Deadline deadline,
                              std::optional<std::uint32_t> from_pid) {
  PrimarySelection found;
  Connection connection(display);
  if (connection.broken()) return found;
  auto* conn = connection.get();
  auto owner_cookie = xcb_get_selection_owner(conn, XCB_ATOM_PRIMARY);
  auto owner = wait_reply<xcb_get_selection_owner_reply_t>(conn, owner_cookie.sequence, deadline);
  if (!owner || owner->owner == XCB_NONE) return found;
  // Set before the process is compared, so a caller learns that PRIMARY is owned even when its
  // text is not fetched.
  found.owned = true;
  found.owner_pid = x11::window_client_pid(conn, owner->owner, deadline);
  // An owner whose process is unknown does not match a given from_pid either, since an absent
  // value differs from every number.
  if (from_pid && found.owner_pid != from_pid) return found;

  const xcb_window_t window = own_window(connection);
  const xcb_atom_t utf8 = intern(conn, "UTF8_STRING", deadline);
  const xcb_atom_t property = intern(conn, "_QUILLORY_PRIMARY", deadline);
  const xcb_atom_t incr = intern(conn, "INCR", deadline);
  // A missing INCR atom is tolerated: answers that come in one piece can still be read.
  if (window == XCB_NONE || utf8 == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return found;
  auto text = convert_primary(conn, window, utf8, property, incr, deadline);
  if (text.data) {
    found.text = repair_utf8(*text.data);
  } else if (!text.too_large) {
    // Reuses the same window and property, which is possible because the first conversion has
    // ended. Text found too large as UTF-8 is not requested again.
    text = convert_primary(conn, window, XCB_ATOM_STRING, property, incr, deadline);
    if (text.data) found.text = latin1_to_utf8(*text.data);
  }
  found.too_large = text.too_large;
  return found;
}

// Holds PRIMARY through a connection and a window of its own. take() must succeed before
// serve_until() is called, because it sets the window and the atoms that answer() compares
// requests with.
class X11PrimaryTextOffer final : public PrimaryTextOffer {
 public:
  X11PrimaryTextOffer(Connection connection, std::string text, const ExternalAppTarget& target)
      : connection_(std::move(connection)), text_(std::move(text)), target_(target) {}
  ~X11PrimaryTextOffer() override {
    // Destroying the owner window makes the server drop the selection if it is still ours. This
    // runs before the members go, so the connection is still open; the flush sends the request.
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
    // Setting the owner has no reply of its own, so the owner is read back; success means that our
    // window is the one named there.
    return owner && owner->owner == window_;
  }

  bool serve_until(Deadline deadline) override {
    auto* conn = connection_.get();
    while (auto event = next_event(conn, deadline)) {
      const auto type = event_type(event.get());
      if (type == XCB_SELECTION_CLEAR) return false;
      if (type != XCB_SELECTION_REQUEST) continue;
      const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event.get());
      // Each request is answered first, whoever sent it, and the requestor is identified only if
      // it took the text. A target that merely lists TARGETS, or another client that copies the
      // text, leaves the loop running.
      if (answer(request) && from_target(request.requestor, deadline)) return true;
    }
    return false;
  }

 private:
  // Windows of one client share its resource base; a client of the same
  // process counts too.
  bool from_target(xcb_window_t requestor, Deadline deadline) {
    auto* conn = connection_.get();
    const std::uint64_t mask = xcb_get_setup(conn)->resource_id_mask;
    // The bits outside the mask identify the client. With a mask of 0x1fffff, windows 0x3a00007
    // and 0x3a00123 both reduce to 0x3a00000, so they belong to one client.
    if ((requestor & ~mask) == (target_.window_id & ~mask)) return true;
    return x11::window_x_resource_pid(conn, requestor, deadline) == target_.pid;
  }

  // True when this request took the text itself (not just the list of targets).
  bool answer(const xcb_selection_request_event_t& request) {
    auto* conn = connection_.get();
    // Clients from before ICCCM 2 name no property: the target is the property.
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool handed_over = false;
    // A request for another selection, or one naming an owner window that is not ours, is refused
    // by leaving XCB_ATOM_NONE as the property in the notify.
    if (request.selection != XCB_ATOM_PRIMARY || request.owner != window_) {
      property = XCB_ATOM_NONE;
    } else if (request.target == targets_) {
      const xcb_atom_t offered[] = {targets_, utf8_, text_atom_, XCB_ATOM_STRING, compound_};
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          std::size(offered), offered);
    } else if (request.target == utf8_ || request.target == text_atom_) {
      // TEXT leaves the encoding to the owner, so the property is typed UTF8_STRING, not TEXT, to
      // tell the requestor what it got.
      put(request.requestor, property, utf8_, text_);
      handed_over = true;
    } else if (request.target == XCB_ATOM_STRING || request.target == compound_) {
      // Latin-1 is also compound text's initial character set.
      put(request.requestor, property, request.target, utf8_to_latin1(text_));
      handed_over = true;
    } else {
      property = XCB_ATOM_NONE;
    }
    // Sent after the property is written, because the requestor reads the property as soon as the
    // notify arrives.
    x11::send_selection_notify(conn, request, property);
    xcb_flush(conn);
    return handed_over && property != XCB_ATOM_NONE;
  }

  // Writes all the data in a single request. offer_primary_text has checked the UTF-8 text against
  // the server's request limit beforehand.
  void put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const std::string& data) {
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
  }

  Connection connection_;
  std::string text_;
  ExternalAppTarget target_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, text_atom_ = XCB_ATOM_NONE, compound_ = XCB_ATOM_NONE;
};

}  // namespace

PrimarySelection read_primary_text_until(const std::optional<std::string>& display, Deadline deadline,
                                         std::optional<std::uint32_t> from_pid) {
  // The arguments are captured by copy because the helper thread may outlive this call when the
  // deadline passes first.
  auto found = x11::query_on_own_thread<PrimarySelection>(
      [display, deadline, from_pid] { return read_primary(display, deadline, from_pid); }, deadline);
  return found ? std::move(*found) : PrimarySelection{};
}

std::unique_ptr<PrimaryTextOffer> offer_primary_text(const std::optional<std::string>& display, std::string text,
                                                     const ExternalAppTarget& target, Deadline deadline) {
  // Connecting can block on a stuck server: done on a thread of its own.
  auto connection = x11::query_on_own_thread<std::shared_ptr<Connection>>(
      [display]() -> std::optional<std::shared_ptr<Connection>> {
        auto made = std::make_shared<Connection>(display);
        if (made->broken()) return std::nullopt;
        // xcb keeps the limit with the connection, so the same call on the caller's thread below
        // returns without waiting for the server.
        xcb_get_maximum_request_length(made->get());  // a round trip the first time
        return made;
      },
      deadline);
  if (!connection) return nullptr;
  // One large property: the text must fit in one request.
  const std::uint64_t max_bytes = std::uint64_t{xcb_get_maximum_request_length((*connection)->get())} * 4;
  // The limit is counted in units of four bytes: 65535 units make 262140 bytes, so a text of up to
  // 262076 bytes passes. The 64 spare bytes cover the request's own header.
  if (text.size() + 64 > max_bytes) return nullptr;
  auto offer = std::make_unique<X11PrimaryTextOffer>(std::move(**connection), std::move(text), target);
  if (!offer->take(deadline)) return nullptr;
  return offer;
}

}  // namespace quillory
