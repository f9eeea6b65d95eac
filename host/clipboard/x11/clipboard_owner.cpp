/*
 * Asks the X server which window owns the CLIPBOARD selection and, from that window, which process
 * the content came from. Each public call opens its own connection and passes one deadline to
 * every wait.
 */
#include "clipboard/x11/clipboard_owner.h"

#include <cstring>

#include "clipboard/x11/connection.h"
#include "clipboard/x11/window_facts.h"

namespace quillory {
namespace {

using x11::Connection;
using x11::wait_reply;

// The 0 is only_if_exists, so the server creates the atom if no client has interned the name yet.
std::optional<xcb_atom_t> intern_atom(xcb_connection_t* conn, const char* name, Deadline deadline) {
  auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  auto reply = wait_reply<xcb_intern_atom_reply_t>(conn, cookie.sequence, deadline);
  if (!reply) return std::nullopt;
  return reply->atom;
}

// Nullopt means a reply was not obtained; an unowned clipboard is a successful answer of XCB_NONE.
std::optional<xcb_window_t> clipboard_owner(xcb_connection_t* conn, Deadline deadline) {
  auto clipboard = intern_atom(conn, "CLIPBOARD", deadline);
  if (!clipboard) return std::nullopt;
  auto cookie = xcb_get_selection_owner(conn, *clipboard);
  auto reply = wait_reply<xcb_get_selection_owner_reply_t>(conn, cookie.sequence, deadline);
  if (!reply) return std::nullopt;
  return reply->owner;
}

}  // namespace

std::optional<std::uint32_t> x11_clipboard_owner_until(const std::optional<std::string>& display, Deadline deadline) {
  Connection connection(display);
  if (connection.broken()) return std::nullopt;
  return clipboard_owner(connection.get(), deadline);
}

// Both queries share one connection. Unlike x11_clipboard_owner_until, this folds "no owner" into
// nullopt, as there is no window to look up.
std::optional<std::uint32_t> clipboard_source_pid_until(const std::optional<std::string>& display, Deadline deadline) {
  Connection connection(display);
  if (connection.broken()) return std::nullopt;
  auto* conn = connection.get();
  auto owner = clipboard_owner(conn, deadline);
  if (!owner || *owner == XCB_NONE) return std::nullopt;
  return x11::window_client_pid(conn, *owner, deadline);
}

}  // namespace quillory
