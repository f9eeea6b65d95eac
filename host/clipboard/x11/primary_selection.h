#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/external_target.h"
#include "clipboard/native_command.h"

namespace quillory {

// What PRIMARY (the text selected in any application) holds.
struct PrimarySelection {
  std::optional<std::string> text;         // none: no owner, no text, not asked for, or no answer in time
  bool owned = false;                      // some window owns PRIMARY
  std::optional<std::uint32_t> owner_pid;  // the owner's process, as for CLIPBOARD
  bool too_large = false;                  // the owner offered more than kMaxClipboardTextBytes
};

// Reads PRIMARY on a connection of its own; every wait ends at the deadline.
// With `from_pid`, the text is transferred only when that process owns it:
// another application's selection is never copied just to be thrown away.
PrimarySelection read_primary_text_until(const std::optional<std::string>& display, Deadline deadline,
                                         std::optional<std::uint32_t> from_pid = std::nullopt);

// Owns PRIMARY with one text, for a paste key that inserts PRIMARY (xterm's
// Shift+Insert). The ownership ends with the object.
class PrimaryTextOffer {
 public:
  virtual ~PrimaryTextOffer() = default;
  // Answers every request for the text until the target's own client has
  // taken it, another client has taken PRIMARY, or the deadline; true only
  // when the target took it (a tool that watches PRIMARY is no paste).
  virtual bool serve_until(Deadline deadline) = 0;
};

// Null when PRIMARY could not be taken by the deadline. The target's client
// is the one that created its window, or a client of its process as the X
// server records it (X-Resource).
std::unique_ptr<PrimaryTextOffer> offer_primary_text(const std::optional<std::string>& display, std::string text,
                                                     const ExternalAppTarget& target, Deadline deadline);

}  // namespace quillory
