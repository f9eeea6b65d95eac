#include "app/paste_commands.h"

#include <memory>

#include "app/window_controller.h"
#include "clipboard/clipboard.h"
#include "clipboard/paste.h"
#include "clipboard/selection_capture.h"
#include "common/app_threads.h"

namespace quillory {
namespace {

class MainWindowPasteOps final : public PasteWindowOps {
 public:
  explicit MainWindowPasteOps(fw::App& app) : app_(app) {}
  fw::Status hide_app_for_focus_restore(const std::string& tag) override {
    return quillory::hide_app_for_focus_restore(app_, tag);
  }
  fw::Status wait_for_window_hidden(const std::string& tag) override {
    return quillory::wait_for_window_hidden(app_, tag);
  }

 private:
  fw::App& app_;
};

}  // namespace

fw::Status hide_and_paste(fw::App& app) {
  PasteDeps deps;
  deps.window = std::make_shared<MainWindowPasteOps>(app);
  deps.emit = [&app](const std::string& event, fw::Json payload) { return app.emit(event, std::move(payload)); };
  // A terminal that pastes PRIMARY gets the text the page put on the clipboard;
  // the read holds the clipboard, not the App.
  deps.primary.clipboard_text = [clipboard = app.try_state<Clipboard>()]() -> fw::Result<std::string> {
    if (!clipboard) return fw::Result<std::string>::fail("clipboard component is not registered");
    return read_clipboard_text(*clipboard);
  };
  // The thread uses the App through both of the above.
  deps.start = app_threads().starter();
  return hide_and_paste(deps);
}

fw::Status acknowledge_selection_capture(fw::App&, bool handled) { return acknowledge_selection_capture(handled); }

fw::Status quiesce_native_selection_capture(fw::App&) { return quiesce_native_selection_capture(kNativeQuiesceLimit); }

}  // namespace quillory
