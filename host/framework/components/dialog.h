#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/result.h"

typedef struct _GtkWindow GtkWindow;

namespace fw {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

// "info", "warning", "error".
std::optional<MessageKind> parse_message_kind(const std::string& text);

struct MessageDialogRequest {
  GtkWindow* parent = nullptr;
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label;      // replaces Ok / Yes
  std::optional<std::string> cancel_label;  // replaces Cancel / No
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct SaveDialogRequest {
  GtkWindow* parent = nullptr;
  std::string title;
  std::string suggested_name;
  std::string directory;  // empty: the toolkit's choice
  std::vector<FileFilter> filters;
};

// The real dialogs, or a fake in tests. Called on the main thread; a real
// backend blocks in a nested main loop until the user answers.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // true when the user chose Ok / Yes.
  virtual bool message(const MessageDialogRequest& request) = 0;
  // The chosen local path (a URI when the choice is not a local file);
  // nullopt when cancelled. Replacing an existing file is confirmed first.
  virtual std::optional<std::string> save_file(const SaveDialogRequest& request) = 0;
  // The application is ending: every open dialog is answered as closed and
  // later ones answer so at once, so no nested loop outlives the main one.
  virtual void close_all() {}
  // A quit is under way: every open dialog is answered as closed; later ones
  // open as usual.
  virtual void dismiss_open() {}
};

// Button texts with mnemonics ("_OK"); an empty one is the toolkit's own.
struct DialogButtonLabels {
  std::string ok, cancel, yes, no, save;
};
// Asked each time a dialog opens, so the labels follow the application's language.
using DialogButtonLabelSource = std::function<DialogButtonLabels()>;

// GtkMessageDialog and GtkFileChooserDialog.
std::shared_ptr<DialogBackend> make_gtk_dialog_backend(DialogButtonLabelSource labels = {});

// Component "dialog" (the dialogs are parented to the calling window):
//   ask {message, title?, kind?, okLabel?, cancelLabel?} -> bool   (Yes / No)
//   confirm {same} -> bool                                         (Ok / Cancel)
//   message {message, title?, kind?, okLabel?} -> null
//   save {title?, defaultPath?, filters?: [{name, extensions}]} -> path | null
// kind is "info" (default), "warning" or "error". setup() registers the
// backend as app state (DialogBackend) for the host's own dialogs; a quit
// (RunEvent::ExitPending) answers every open dialog as closed, and the exit
// closes whatever is still open.
class DialogComponent : public Component {
 public:
  explicit DialogComponent(std::shared_ptr<DialogBackend> backend = make_gtk_dialog_backend());
  // Its command rows point back at it.
  DialogComponent(const DialogComponent&) = delete;
  DialogComponent& operator=(const DialogComponent&) = delete;
  std::string name() const override { return "dialog"; }
  void setup(App& app) override;
  void on_run_event(App& app, RunEvent& event) override;
  const std::shared_ptr<DialogBackend>& backend() const { return backend_; }

 private:
  CommandTable make_commands();
  void show_message(App& app, const InvocationPtr& call, MessageButtons buttons);
  void show_save(App& app, const InvocationPtr& call);

  std::shared_ptr<DialogBackend> backend_;
};

}  // namespace fw
