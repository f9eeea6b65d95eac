#pragma once
#include <functional>
#include <memory>
#include <string>

#include "clipboard/clipboard.h"
#include "framework/command_table.h"
#include "framework/component.h"

namespace quillory {

inline constexpr const char* kClipboardComponentName = "clipboard-manager";
inline constexpr const char* kImageProcessingErrorPrefix = "failed to process image: ";

// "plugin:clipboard-manager|<cmd>": clear, read_text, read_image (answers an
// image resource id), write_text {text, label?}, write_html {html, altText?},
// write_image {image: PNG bytes}. Registers the Clipboard as managed state and
// closes it on the final exit event.
class ClipboardComponent final : public fw::Component {
 public:
  using Opener = std::function<Clipboard::Opened()>;

  // Opens our X11 selection client on $DISPLAY.
  ClipboardComponent();
  explicit ClipboardComponent(Opener opener, Clock& clock = system_clock());

  std::string name() const override { return kClipboardComponentName; }
  void setup(fw::App& app) override;
  void on_run_event(fw::App& app, fw::RunEvent& event) override;

  std::shared_ptr<Clipboard> clipboard() const { return clipboard_; }

 private:
  using Run = void (*)(fw::App&, Clipboard&, const fw::InvocationPtr&);
  // On the worker, once set up; a throw rejects the call.
  fw::CommandHandler guarded(Run run);

  Opener opener_;
  Clock& clock_;
  std::shared_ptr<Clipboard> clipboard_;
};

}  // namespace quillory
