#include "clipboard/target_keys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quillory {
namespace {

// Terminals whose paste key is Ctrl+Shift+V (the VTE ones and their kind).
constexpr std::array<std::string_view, 24> kCtrlShiftVTerminals = {"xfce4-terminal",
                                                                   "gnome-terminal",
                                                                   "gnome-terminal-server",
                                                                   "tilix",
                                                                   "terminator",
                                                                   "mate-terminal",
                                                                   "lxterminal",
                                                                   "sakura",
                                                                   "guake",
                                                                   "tilda",
                                                                   "roxterm",
                                                                   "terminix",
                                                                   "konsole",
                                                                   "yakuake",
                                                                   "qterminal",
                                                                   "kitty",
                                                                   "alacritty",
                                                                   "terminology",
                                                                   "foot",
                                                                   "footclient",
                                                                   "wezterm",
                                                                   "org.wezfurlong.wezterm",
                                                                   "st-256color",
                                                                   "deepin-terminal"};

// Terminals whose only paste key is Shift+Insert, which inserts PRIMARY.
constexpr std::array<std::string_view, 9> kShiftInsertTerminals = {
    "xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode", "urxvt-256color", "aterm", "eterm", "mlterm"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, const WindowClass& window_class) {
  const auto name = lower(window_class.name), instance = lower(window_class.instance);
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view entry) { return entry == name || entry == instance; });
}

}  // namespace

TargetKeys target_keys_for(const std::optional<WindowClass>& window_class) {
  TargetKeys keys;
  if (!window_class) return keys;
  if (listed(kShiftInsertTerminals, *window_class)) {
    keys.paste = "shift+Insert";
    keys.paste_from_primary = true;
    keys.terminal = true;
  } else if (listed(kCtrlShiftVTerminals, *window_class)) {
    keys.paste = "ctrl+shift+v";
    keys.terminal = true;
  }
  if (keys.terminal) keys.copy.clear();
  return keys;
}

}  // namespace quillory
