#pragma once
// Xlib, XKB and GDK's X11 backend, for the files that call the X server
// through the toolkit's display. Xlib's `Status` macro is undone here, so
// fw::Status keeps its name wherever this is included. Its `None`, `Bool`,
// `True` and `False` stay for the calls that take them: include this after
// the other headers, so that no name of theirs meets those macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#undef Status
