/*
 * Turns shortcut texts into a key symbol and modifier bits, grabs them on the X11 root window and
 * reports presses and releases to one handler. Registering parses the text, grabs the key and
 * stores the result in grabs_; from then on a GDK event filter hands key events to dispatch(),
 * which finds the grab by keycode. Registration, release and dispatch share grabs_ and the NumLock
 * mask found at the first grab. setup() has to come before registration, which is refused without
 * an app or off the main thread.
 */
#include "framework/components/global_shortcut.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/x11.h"

namespace fw {
namespace {

// These constants go straight into XGrabKey() and are compared with the state of X key events, so
// their values must equal X's own modifier bits.
constexpr std::uint32_t kModifierMask = kShortcutShift | kShortcutControl | kShortcutAlt | kShortcutSuper;

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower() is undefined for the negative values that bytes
  // of UTF-8 text can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The table holds lower-case names only, so callers pass the name through lower() first.
std::optional<std::uint32_t> modifier_named(const std::string& name) {
  static const std::map<std::string, std::uint32_t> kNames = {
      {"shift", kShortcutShift},
      {"ctrl", kShortcutControl},
      {"control", kShortcutControl},
      {"commandorcontrol", kShortcutControl},
      {"commandorctrl", kShortcutControl},
      {"cmdorctrl", kShortcutControl},
      {"cmdorcontrol", kShortcutControl},
      {"alt", kShortcutAlt},
      {"option", kShortcutAlt},
      {"super", kShortcutSuper},
      {"meta", kShortcutSuper},
      {"cmd", kShortcutSuper},
      {"command", kShortcutSuper},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// Tries the aliases first, then function keys, then a single character, and last GDK's own key
// names. That last lookup gets the token in its original case, because GDK's names are
// case-sensitive. An unknown name comes back as a value that usable_keysym() refuses.
guint keysym_named(const std::string& token) {
  static const std::map<std::string, const char*> kAliases = {
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"printscreen", "Print"},
  };
  const std::string key = lower(token);
  if (auto it = kAliases.find(key); it != kAliases.end()) return gdk_keyval_from_name(it->second);
  // "f5" becomes "F5" here. A lone "f" is too short for this branch and is taken as a letter
  // below.
  if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit)) {
    int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 35) return gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
  }
  // The validity check comes first because the other UTF-8 calls require valid text. Lowering the
  // character makes "A" and "a" the same key; Shift has to be named as a modifier.
  if (g_utf8_validate(token.c_str(), -1, nullptr) && g_utf8_strlen(token.c_str(), -1) == 1)
    return gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(token.c_str())));
  return gdk_keyval_from_name(token.c_str());
}

// Failure has two forms: gtk_accelerator_parse() leaves 0, while gdk_keyval_from_name() returns
// VoidSymbol.
bool usable_keysym(guint keysym) { return keysym != 0 && keysym != GDK_KEY_VoidSymbol; }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// The modifiers are written in a fixed order whatever order the user typed: "shift+ctrl+a" reads
// back as "ctrl+shift+a".
std::string Shortcut::to_string() const {
  std::string out;
  if (modifiers & kShortcutControl) out += "ctrl+";
  if (modifiers & kShortcutAlt) out += "alt+";
  if (modifiers & kShortcutShift) out += "shift+";
  if (modifiers & kShortcutSuper) out += "super+";
  const char* name = gdk_keyval_name(keysym);
  out += name ? lower(name) : "keysym" + std::to_string(keysym);
  return out;
}

// Accepts GTK's form ("<Control>a") and names joined by plus signs ("ctrl+a"). Both end in a
// lower-case keysym, so either spelling gives the same Shortcut. Errors quote the text as it was
// given, before trimming.
Result<Shortcut> parse_shortcut(const std::string& text) {
  auto fail = [&](const std::string& why) {
    return Result<Shortcut>::fail("Invalid shortcut " + in_quotes(text) + ": " + why);
  };
  const std::string t = trim(text);
  if (t.empty()) return fail("it is empty");

  Shortcut s;
  if (t[0] == '<') {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(t.c_str(), &key, &mods);
    if (!usable_keysym(key)) return fail("not an accelerator");
    if (mods & GDK_SHIFT_MASK) s.modifiers |= kShortcutShift;
    if (mods & GDK_CONTROL_MASK) s.modifiers |= kShortcutControl;
    if (mods & GDK_MOD1_MASK) s.modifiers |= kShortcutAlt;
    // Super, Mod4 and Meta all fold into one bit, as "super" and "meta" do in the other form.
    if (mods & (GDK_SUPER_MASK | GDK_MOD4_MASK | GDK_META_MASK)) s.modifiers |= kShortcutSuper;
    s.keysym = gdk_keyval_to_lower(key);
    return s;
  }

  // "alt++" names the plus key itself.
  std::string mods_part, key_token;
  // For "alt++" this leaves "alt" as the modifiers and "+" as the key. Splitting at the last plus
  // instead would leave the key empty.
  if (t.size() >= 2 && t.compare(t.size() - 2, 2, "++") == 0) {
    mods_part = t.substr(0, t.size() - 2);
    key_token = "+";
  } else if (auto pos = t.rfind('+'); pos != std::string::npos) {
    mods_part = t.substr(0, pos);
    key_token = trim(t.substr(pos + 1));
  } else {
    key_token = t;
  }
  // A bare key such as "f5" skips the modifier loop. The second test catches "+a": its modifier
  // part is empty, but the key "a" differs from the whole text, so the loop runs and refuses the
  // empty part.
  if (!mods_part.empty() || key_token != t) {
    std::size_t start = 0;
    while (true) {
      auto pos = mods_part.find('+', start);
      std::string name = trim(mods_part.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (name.empty()) return fail("a part is empty");
      auto bit = modifier_named(lower(name));
      if (!bit) return fail("unknown modifier " + in_quotes(name));
      s.modifiers |= *bit;
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
  }
  if (key_token.empty()) return fail("the key is missing");
  // "ctrl+alt" splits into the modifier "ctrl" and the key "alt"; a modifier in the key's place
  // means that no key was given.
  if (modifier_named(lower(key_token))) return fail("the key is missing");
  guint keysym = keysym_named(key_token);
  if (!usable_keysym(keysym)) return fail("unknown key " + in_quotes(key_token));
  s.keysym = gdk_keyval_to_lower(keysym);
  return s;
}

const char* to_string(ShortcutState state) { return state == ShortcutState::Pressed ? "Pressed" : "Released"; }

// ---- X11 grabs -------------------------------------------------------------

struct GlobalShortcutFilter {
  // The event is passed on in every case, so GDK still handles it as usual. `data` is the
  // component given to gdk_window_add_filter(), which must therefore outlive the filter.
  static GdkFilterReturn run(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* ev = static_cast<XEvent*>(native);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    static_cast<GlobalShortcut*>(data)->dispatch(ev->xkey.keycode, ev->xkey.state, ev->type == KeyPress);
    return GDK_FILTER_CONTINUE;
  }
};

namespace {

// Null without a display and also on another GDK backend such as Wayland, where the Xlib calls
// below cannot be used.
GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return display;
}

GdkWindow* root_window(GdkDisplay* display) {
  return gdk_screen_get_root_window(gdk_display_get_default_screen(display));
}

// The modifier bit NumLock is mapped to (Mod2 on nearly every layout).
std::uint32_t find_numlock_mask(Display* xd) {
  std::uint32_t mask = Mod2Mask;
  KeyCode numlock = XKeysymToKeycode(xd, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(xd);
  if (!map) return mask;
  // Unused slots in the map hold 0, so a missing NumLock key (keycode 0) would match them; the
  // Mod2 default stays instead.
  if (numlock) {
    // The map has eight rows, one for each modifier bit, with max_keypermod keycodes in each. A
    // match in row 4 gives 1 << 4 = 16, which is Mod2Mask.
    for (int m = 0; m < 8; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

GlobalShortcut::GlobalShortcut(Handler handler)
    : handler_(std::move(handler)), main_thread_(std::this_thread::get_id()) {
  set_commands(make_commands());
}

GlobalShortcut::~GlobalShortcut() {
  if (!x11_display()) return;
  unregister_all();
  // The filter holds a raw pointer to this object, so it must not stay installed after
  // destruction.
  if (filter_installed_) gdk_window_remove_filter(root_window(x11_display()), &GlobalShortcutFilter::run, this);
}

void GlobalShortcut::setup(App& app) {
  app_ = &app;
  // Replaces the thread noted by the constructor: the one that runs setup() is what
  // on_main_thread() compares with from here on.
  main_thread_ = std::this_thread::get_id();
}

bool GlobalShortcut::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Fills in g.keycode, which ungrab() and dispatch() rely on, but does not store the grab; the
// caller does that on success.
Status GlobalShortcut::grab(Grab& g) {
  GdkDisplay* display = x11_display();
  if (!display) return "Global shortcuts need an X11 display";
  Display* xd = GDK_DISPLAY_XDISPLAY(display);
  if (!filter_installed_) {
    // Done once, at the first grab. The mask then stays the same, so ungrab() releases the very
    // combinations that were grabbed.
    numlock_mask_ = find_numlock_mask(xd);
    // A held key then repeats as presses only, which dispatch() drops.
    XkbSetDetectableAutoRepeat(xd, True, nullptr);
    gdk_window_add_filter(root_window(display), &GlobalShortcutFilter::run, this);
    filter_installed_ = true;
  }
  // A keycode of 0 means that the current layout has no key for this keysym.
  g.keycode = XKeysymToKeycode(xd, g.shortcut.keysym);
  if (!g.keycode) return "Shortcut " + in_quotes(g.shortcut.to_string()) + " has no key on this keyboard";

  const ::Window root = GDK_WINDOW_XID(root_window(display));
  // Grab with every CapsLock/NumLock combination, or the shortcut dies
  // whenever one of those locks is on.
  gdk_x11_display_error_trap_push(display);
  // With NumLock on Mod2 the four lock masks are 0, 2, 16 and 18. The async modes keep keyboard
  // and pointer events flowing while the grab is active.
  for (std::uint32_t locks : {0u, std::uint32_t{LockMask}, numlock_mask_, numlock_mask_ | LockMask})
    XGrabKey(xd, g.keycode, g.shortcut.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
  // XGrabKey() only queues a request; popping the trap waits for the server, so an error from any
  // of the four shows up here.
  const int error = gdk_x11_display_error_trap_pop(display);
  if (error == 0) return ok_status();
  // Some of the four combinations may have been granted before one failed, so all of them are
  // released.
  ungrab(g);
  if (error == BadAccess)
    return "Shortcut " + in_quotes(g.shortcut.to_string()) + " is already in use by another application";
  return "Failed to grab shortcut " + in_quotes(g.shortcut.to_string()) + ": X error " + std::to_string(error);
}

// Releases the key at the server only; removing the entry from grabs_ is left to the caller. A
// grab without a keycode was never sent, so there is nothing to undo.
void GlobalShortcut::ungrab(const Grab& g, bool wait) {
  GdkDisplay* display = x11_display();
  if (!display || !g.keycode) return;
  Display* xd = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = GDK_WINDOW_XID(root_window(display));
  gdk_x11_display_error_trap_push(display);
  for (std::uint32_t locks : {0u, std::uint32_t{LockMask}, numlock_mask_, numlock_mask_ | LockMask})
    XUngrabKey(xd, g.keycode, g.shortcut.modifiers | locks, root);
  // Synchronous, so the key is free for others once this returns.
  if (wait) XSync(xd, False);
  else XFlush(xd);
  gdk_x11_display_error_trap_pop_ignored(display);
}

Status GlobalShortcut::register_shortcut(const std::string& accelerator) {
  auto parsed = parse_shortcut(accelerator);
  if (!parsed) return parsed.error();
  if (!app_) return std::string("The global-shortcut component is not set up");
  if (!on_main_thread()) return std::string("Global shortcuts can only be changed on the main thread");
  const Shortcut& s = parsed.value();
  // The id comes from the parsed shortcut, so "ctrl+a" and "Control+A" count as the same one.
  if (grabs_.count(s.id())) return "Shortcut " + in_quotes(s.to_string()) + " is already registered";
  Grab g{s};
  if (auto grabbed = grab(g); !grabbed) return grabbed;
  // Stored only after the grab succeeded, so each entry in grabs_ has a valid keycode.
  grabs_.emplace(s.id(), g);
  return ok_status();
}

Status GlobalShortcut::unregister_shortcut(const std::string& accelerator) {
  auto parsed = parse_shortcut(accelerator);
  if (!parsed) return parsed.error();
  if (!on_main_thread()) return std::string("Global shortcuts can only be changed on the main thread");
  auto it = grabs_.find(parsed.value().id());
  if (it == grabs_.end()) return "Shortcut " + in_quotes(parsed.value().to_string()) + " is not registered";
  ungrab(it->second);
  grabs_.erase(it);
  return ok_status();
}

void GlobalShortcut::unregister_all() {
  for (const auto& [id, g] : grabs_) ungrab(g);
  grabs_.clear();
}

// Text that does not parse counts as not registered rather than as an error.
bool GlobalShortcut::is_registered(const std::string& accelerator) const {
  auto parsed = parse_shortcut(accelerator);
  return parsed && grabs_.count(parsed.value().id()) > 0;
}

// Called for each key event the filter sees, including keys that belong to no grab; those end at
// the lookups.
void GlobalShortcut::dispatch(unsigned keycode, unsigned state, bool press) {
  if (!app_ || !handler_) return;
  Shortcut fired;
  if (press) {
    // Drops the lock bits that grab() added: Control with NumLock on arrives as 4 + 16 = 20 and is
    // compared as 4.
    const std::uint32_t mods = state & kModifierMask;
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const auto& e) {
      return e.second.keycode == keycode && e.second.shortcut.modifiers == mods;
    });
    // A key already marked as pressed is repeating, so the handler hears one press for each time
    // it is held down.
    if (it == grabs_.end() || it->second.pressed) return;
    it->second.pressed = true;
    fired = it->second.shortcut;
  } else {
    // The modifiers may already be up when the key is released.
    auto it = std::find_if(grabs_.begin(), grabs_.end(),
                           [&](const auto& e) { return e.second.keycode == keycode && e.second.pressed; });
    if (it == grabs_.end()) return;
    it->second.pressed = false;
    fired = it->second.shortcut;
  }
  // The handler may register or unregister shortcuts; nothing here is used after it.
  handler_(*app_, fired, press ? ShortcutState::Pressed : ShortcutState::Released);
}

void GlobalShortcut::on_run_event(App&, RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  // The exit waits on no answer of a display that may be frozen, and sends
  // nothing to one that is gone: the server drops a client's grabs with its
  // connection anyway.
  if (event.without_display) return;
  for (const auto& [id, g] : grabs_) ungrab(g, false);
  // Leaves the destructor's unregister_all() with nothing more to release.
  grabs_.clear();
}

// Every row runs on the main thread, as register_shortcut() and unregister_shortcut() demand.
CommandTable GlobalShortcut::make_commands() {
  return {
      {"register", RunsOn::Main,
       with_text_arg("shortcut", [this](const std::string& shortcut,
                                        const InvocationPtr& call) { answer(call, register_shortcut(shortcut)); })},
      {"register_all", RunsOn::Main, [this](App&, const InvocationPtr& call) { register_all(call); }},
      {"unregister", RunsOn::Main,
       with_text_arg("shortcut", [this](const std::string& shortcut,
                                        const InvocationPtr& call) { answer(call, unregister_shortcut(shortcut)); })},
      {"unregister_all", RunsOn::Main,
       [this](App&, const InvocationPtr& call) {
         unregister_all();
         call->resolve();
       }},
      {"is_registered", RunsOn::Main,
       with_text_arg("shortcut", [this](const std::string& shortcut,
                                        const InvocationPtr& call) { call->resolve(is_registered(shortcut)); })},
  };
}

// Registers in list order and stops at the first refusal, whose message answers the call;
// shortcuts registered before it stay registered.
void GlobalShortcut::register_all(const InvocationPtr& call) {
  const Json& a = call->args();
  if (!a.is_object() || !a.contains("shortcuts")) {
    call->reject(args::missing(*call, "shortcuts"));
    return;
  }
  const Json& list = a["shortcuts"];
  // The whole list is checked before the first grab, so a wrong type changes nothing. An empty
  // list passes and resolves without registering a shortcut.
  const bool texts =
      list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); });
  if (!texts) {
    call->reject(args::invalid(*call, "shortcuts", "expected a list of texts"));
    return;
  }
  for (const auto& v : list) {
    if (auto registered = register_shortcut(v.get<std::string>()); !registered) {
      call->reject(registered.error());
      return;
    }
  }
  call->resolve();
}

}  // namespace fw
