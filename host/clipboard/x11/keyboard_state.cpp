/*
 * Polls the X server's key bitmap until no key but the modifiers is down, and reports which
 * modifiers those are. The public call runs the polling on a helper thread with its own
 * connection; a broken connection, or a helper that misses the deadline, ends as a default hold
 * with `released` false.
 */
#include "clipboard/x11/keyboard_state.h"

#include <set>
#include <thread>

#include "clipboard/x11/connection.h"
#include "clipboard/x11/window_facts.h"

namespace quillory {
namespace {

constexpr std::chrono::milliseconds kKeymapPollStep{10};

KeyboardHold released_by(xcb_connection_t* conn, Deadline deadline) {
  KeyboardHold hold;
  auto mapping_cookie = xcb_get_modifier_mapping(conn);
  auto mapping = x11::wait_reply<xcb_get_modifier_mapping_reply_t>(conn, mapping_cookie.sequence, deadline);
  if (!mapping) return hold;
  const auto* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
  const std::set<xcb_keycode_t> modifiers(codes, codes + xcb_get_modifier_mapping_keycodes_length(mapping.get()));
  while (true) {
    auto cookie = xcb_query_keymap(conn);
    auto keymap = x11::wait_reply<xcb_query_keymap_reply_t>(conn, cookie.sequence, deadline);
    if (!keymap) return hold;
    bool held = false;
    hold.modifiers.clear();
    for (int code = 8; code < 256; ++code) {
      // The keymap has one bit per keycode, lowest bit first: code 50 is byte 6, bit 2, so mask 4.
      if (!(keymap->keys[code / 8] & (1u << (code % 8)))) continue;
      if (modifiers.count(static_cast<xcb_keycode_t>(code))) hold.modifiers.push_back(static_cast<std::uint8_t>(code));
      else held = true;
    }
    if (!held) {
      hold.released = true;
      return hold;
    }
    // Gives up when the next look would fall on or past the deadline; the modifiers seen in this
    // look still go back to the caller.
    if (std::chrono::steady_clock::now() + kKeymapPollStep >= deadline) return hold;
    std::this_thread::sleep_for(kKeymapPollStep);
  }
}

}  // namespace

KeyboardHold wait_for_keys_released(const std::optional<std::string>& display, Deadline deadline) {
  auto hold = x11::query_on_own_thread<KeyboardHold>(
      [display, deadline]() -> std::optional<KeyboardHold> {
        x11::Connection connection(display);
        if (connection.broken()) return KeyboardHold{};
        return released_by(connection.get(), deadline);
      },
      deadline);
  return hold.value_or(KeyboardHold{});
}

}  // namespace quillory
