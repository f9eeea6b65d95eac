/*
 * Finds out which process and which WM_CLASS belong to an X window. The process comes from the
 * window's own property or from the X-Resource extension, and window_client_pid tries them in that
 * order. The lookups work on a connection the caller already has, while window_facts_until opens
 * one on a helper thread and uses the extension alone for the process. A missing, malformed or
 * late answer is an absent value, not an error.
 */
#include "clipboard/x11/window_facts.h"

#include <xcb/res.h>

#include <cstring>

#include "clipboard/x11/connection.h"

namespace quillory::x11 {
namespace {

std::optional<std::uint32_t> net_wm_pid(xcb_connection_t* conn, xcb_window_t window, Deadline deadline) {
  static constexpr char kName[] = "_NET_WM_PID";
  auto atom_cookie = xcb_intern_atom(conn, 0, sizeof kName - 1, kName);
  auto atom = wait_reply<xcb_intern_atom_reply_t>(conn, atom_cookie.sequence, deadline);
  if (!atom) return std::nullopt;
  auto cookie = xcb_get_property(conn, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1);
  auto reply = wait_reply<xcb_get_property_reply_t>(conn, cookie.sequence, deadline);
  // When the property has another type the server sends no value bytes, so the length test rejects
  // that case as well as a missing property.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  std::uint32_t pid = 0;
  std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
  if (pid == 0) return std::nullopt;
  return pid;
}

std::optional<WindowClass> wm_class(xcb_connection_t* conn, xcb_window_t window, Deadline deadline) {
  // The length is in units of four bytes, so at most 1024 bytes are read and a longer value is cut
  // there.
  auto cookie = xcb_get_property(conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  auto reply = wait_reply<xcb_get_property_reply_t>(conn, cookie.sequence, deadline);
  if (!reply || reply->format != 8) return std::nullopt;
  std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  // "instance\0class\0"
  auto split = value.find('\0');
  WindowClass found;
  found.instance = value.substr(0, split);
  // For "xterm\0XTerm\0" the split is at 5: the instance is "xterm" and the name starts at 6 and
  // runs to the next null. c_str() ends the name even if the last null is missing. Without any
  // null the whole value is the instance and the name stays unset.
  if (split != std::string::npos) found.name = std::string(value.c_str() + split + 1);
  return found;
}

}  // namespace

// The X-Resource extension's record of the client that owns the window.
std::optional<std::uint32_t> window_x_resource_pid(xcb_connection_t* conn, xcb_window_t window, Deadline deadline) {
  if (window == XCB_NONE) return std::nullopt;
  // Asked first, so a server without the extension answers "absent" instead of
  // closing the connection on an unknown request.
  auto ext = xcb_query_extension(conn, std::strlen("X-Resource"), "X-Resource");
  auto present = wait_reply<xcb_query_extension_reply_t>(conn, ext.sequence, deadline);
  if (!present || !present->present) return std::nullopt;
  // The extension accepts any resource id as a way to name its client, so the window id will do.
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(conn, 1, &spec);
  auto reply = wait_reply<xcb_res_query_client_ids_reply_t>(conn, cookie.sequence, deadline);
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    // The reply is a list of values, each tagged with its kind; entries of another kind, without
    // data or with a zero pid are passed over.
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (pid != 0) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> window_client_pid(xcb_connection_t* conn, xcb_window_t window, Deadline deadline) {
  if (window == XCB_NONE) return std::nullopt;
  if (auto pid = net_wm_pid(conn, window, deadline)) return pid;
  return window_x_resource_pid(conn, window, deadline);
}

}  // namespace quillory::x11

namespace quillory {

WindowFacts window_facts_until(const std::optional<std::string>& display, std::uint64_t window, Deadline deadline) {
  // X ids have 32 bits. A larger number would be cut by the cast below and could name a different
  // window: 0x100000005 would become 5.
  if (window == 0 || window > UINT32_MAX) return {};
  auto facts = x11::query_on_own_thread<WindowFacts>(
      [display, window, deadline]() -> std::optional<WindowFacts> {
        x11::Connection connection(display);
        if (connection.broken()) return std::nullopt;
        const auto id = static_cast<xcb_window_t>(window);
        WindowFacts found;
        // The two lookups are independent, so a window without a class can still give its process,
        // and the reverse. Both share one deadline, so time spent on the first is lost to the
        // second.
        found.window_class = x11::wm_class(connection.get(), id, deadline);
        found.client_pid = x11::window_x_resource_pid(connection.get(), id, deadline);
        return found;
      },
      deadline);
  return facts.value_or(WindowFacts{});
}

}  // namespace quillory
