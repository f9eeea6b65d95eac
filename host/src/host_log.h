#pragma once
// The host's loggers are defined once, by the clipboard engine below the app.
#include "clipboard/log.h"
