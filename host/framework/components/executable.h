#pragma once
#include <string>

#include "framework/result.h"

namespace fw {

// What decides which file this process was launched as.
struct ExecutableFacts {
  std::string exe;        // /proc/self/exe, resolved by the kernel
  std::string appimage;   // $APPIMAGE
  std::string appdir;     // $APPDIR, where the AppImage runtime mounted it
  std::string mountinfo;  // /proc/self/mountinfo
};

// $APPIMAGE only when `exe` runs from that AppImage's own mount (an inherited
// value names another program); else `exe` without a " (deleted)" suffix.
std::string launched_executable(const ExecutableFacts& facts);

// The same for this process.
Result<std::string> current_executable();

}  // namespace fw
