// Holds a key combination on the X11 root window the way another program
// would, so end-to-end tests can see the app find it taken. Usage:
// quillory_key_grab_helper <letter>   (grabs Alt+<letter>; prints "grabbed")
//        quillory_key_grab_helper --modifiers   (prints the current modifier mask)
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {
bool g_failed = false;
int on_error(Display*, XErrorEvent*) {
  g_failed = true;
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const bool modifiers = argc == 2 && std::strcmp(argv[1], "--modifiers") == 0;
  if (argc != 2 || (!modifiers && std::strlen(argv[1]) != 1)) {
    std::fprintf(stderr, "usage: %s <letter> | --modifiers\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  if (modifiers) {
    Window root_return, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    std::printf("%u\n", mask);
    return 0;
  }
  XSetErrorHandler(on_error);
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
  const Window root = DefaultRootWindow(display);
  // With and without CapsLock and NumLock, as a real shortcut grab does.
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(display, code, Mod1Mask | extra, root, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  if (g_failed) {
    std::fprintf(stderr, "the key is already grabbed\n");
    return 1;
  }
  std::printf("grabbed\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
