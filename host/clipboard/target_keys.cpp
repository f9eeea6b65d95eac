#include "clipboard/target_keys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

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

// Matched by class, instance or program: `xterm -name a -class B` is still xterm.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, const std::optional<WindowClass>& window_class,
            const std::optional<ProcessFacts>& process) {
  std::array<std::string, 3> names;
  if (window_class) names = {lower(window_class->name), lower(window_class->instance), ""};
  if (process) names[2] = lower(process->program);
  return std::any_of(table.begin(), table.end(), [&](std::string_view entry) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return entry == name; });
  });
}

// The master end of a pseudo-terminal, as /proc names it ("/dev/pts/ptmx"
// where /dev/ptmx is a link to it).
bool is_pty_master(const std::filesystem::path& target) { return target == "/dev/ptmx" || target == "/dev/pts/ptmx"; }

// GNOME Console ("org.gnome.Console"), Ptyxis, cool-retro-term and their kind.
bool names_a_terminal(const WindowClass& window_class) {
  constexpr std::array<std::string_view, 4> kWords = {"term", "console", "pty", "tty"};
  const std::array<std::string, 2> names = {lower(window_class.instance), lower(window_class.name)};
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return name.find(word) != std::string::npos; });
  });
}

}  // namespace

std::optional<ProcessFacts> process_facts(std::uint32_t pid, const std::filesystem::path& proc, const Clock& clock) {
  if (pid == 0) return std::nullopt;
  const auto dir = proc / std::to_string(pid);
  std::error_code error;
  ProcessFacts facts;
  // Refused for a process we may not trace, whose fd links are refused too.
  facts.program = std::filesystem::read_symlink(dir / "exe", error).filename().string();
  if (error) return std::nullopt;
  // An executable replaced by an upgrade while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (facts.program.size() > kDeleted.size() && facts.program.ends_with(kDeleted))
    facts.program.resize(facts.program.size() - kDeleted.size());

  std::filesystem::directory_iterator fds(dir / "fd", error);
  if (error) return std::nullopt;
  const auto deadline = clock.now() + kTerminalCheckBudget;
  std::size_t inspected = 0;
  for (const auto& fd : fds) {
    if (++inspected > kMaxDescriptorsInspected || clock.now() >= deadline) return std::nullopt;
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    // An fd closed meanwhile is simply gone; a refused one leaves the kind unknown.
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) return std::nullopt;
    if (!error && is_pty_master(target)) {
      facts.holds_pty_master = true;
      break;
    }
  }
  return facts;
}

TargetKeys target_keys_for(const std::optional<WindowClass>& window_class, const std::optional<ProcessFacts>& process) {
  TargetKeys keys;
  if (listed(kShiftInsertTerminals, window_class, process)) {
    keys.paste = "shift+Insert";
    keys.paste_from_primary = true;
    keys.terminal = true;
  } else if (listed(kCtrlShiftVTerminals, window_class, process) || (process && process->holds_pty_master)) {
    keys.paste = "ctrl+shift+v";
    keys.terminal = true;
  }
  if (!keys.terminal && !process) {
    // It may be a terminal, where Ctrl+C interrupts and Ctrl+V pastes nothing.
    keys.paste = "shift+Insert";
    keys.paste_from_primary = true;
    keys.kind_unknown = true;
    if (!window_class || names_a_terminal(*window_class)) keys.copy.clear();
  }
  if (keys.terminal) keys.copy.clear();
  return keys;
}

}  // namespace quillory
