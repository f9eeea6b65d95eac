#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/native_command.h"

namespace quillory {

// What PRIMARY (the text selected in any application) holds.
struct PrimarySelection {
  std::optional<std::string> text;         // none: no owner, no text, or no answer in time
  std::optional<std::uint32_t> owner_pid;  // the owner's process, as for CLIPBOARD
};

// Reads PRIMARY on a connection of its own; every wait ends at the deadline.
PrimarySelection read_primary_text_until(const std::optional<std::string>& display, Deadline deadline);

// Owns PRIMARY with one text, for a paste key that inserts PRIMARY (xterm's
// Shift+Insert). The ownership ends with the object.
class PrimaryTextOffer {
 public:
  virtual ~PrimaryTextOffer() = default;
  // Answers requests for the text until one has been answered, another client
  // has taken PRIMARY, or the deadline; true when the text was handed over.
  virtual bool serve_until(Deadline deadline) = 0;
};

// Null when PRIMARY could not be taken by the deadline.
std::unique_ptr<PrimaryTextOffer> offer_primary_text(const std::optional<std::string>& display, std::string text,
                                                     Deadline deadline);

}  // namespace quillory
