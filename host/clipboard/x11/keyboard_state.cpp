#include "clipboard/x11/keyboard_state.h"

#include <set>
#include <thread>

#include "clipboard/x11/connection.h"
#include "clipboard/x11/window_facts.h"

namespace quillory {
namespace {

constexpr std::chrono::milliseconds kKeymapPollStep{10};

bool released_by(xcb_connection_t* conn, Deadline deadline) {
  auto mapping_cookie = xcb_get_modifier_mapping(conn);
  auto mapping = x11::wait_reply<xcb_get_modifier_mapping_reply_t>(conn, mapping_cookie.sequence, deadline);
  if (!mapping) return false;
  const auto* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
  const std::set<xcb_keycode_t> modifiers(codes, codes + xcb_get_modifier_mapping_keycodes_length(mapping.get()));
  while (true) {
    auto cookie = xcb_query_keymap(conn);
    auto keymap = x11::wait_reply<xcb_query_keymap_reply_t>(conn, cookie.sequence, deadline);
    if (!keymap) return false;
    bool held = false;
    for (int code = 8; code < 256 && !held; ++code) {
      const bool down = keymap->keys[code / 8] & (1u << (code % 8));
      held = down && !modifiers.count(static_cast<xcb_keycode_t>(code));
    }
    if (!held) return true;
    if (std::chrono::steady_clock::now() + kKeymapPollStep >= deadline) return false;
    std::this_thread::sleep_for(kKeymapPollStep);
  }
}

}  // namespace

bool wait_for_keys_released(const std::optional<std::string>& display, Deadline deadline) {
  auto released = x11::query_on_own_thread<bool>(
      [display, deadline]() -> std::optional<bool> {
        x11::Connection connection(display);
        if (connection.broken()) return false;
        return released_by(connection.get(), deadline);
      },
      deadline);
  return released.value_or(false);
}

}  // namespace quillory
