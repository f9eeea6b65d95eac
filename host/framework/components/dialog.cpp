#include "framework/components/dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/invocation.h"

namespace fw {

std::optional<MessageKind> parse_message_kind(const std::string& text) {
  if (text == "info") return MessageKind::Info;
  if (text == "warning") return MessageKind::Warning;
  if (text == "error") return MessageKind::Error;
  return std::nullopt;
}

namespace {

// Toolkit texts in the toolkit's own translation domain.
const char* gtk_text(const char* msgid) { return g_dgettext("gtk30", msgid); }

// Caller labels are shown as given: no mnemonic underscores.
std::string literal_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Room the window manager's title bar takes beside the title: its icon and
// buttons (menu, minimise, maximise, close), a little over 20 px each.
constexpr int kTitleBarChromePx = 128;
// No wider than this for a title, however long: the manager elides the rest.
constexpr int kTitleWidthCapPx = 960;

// A message dialog is as wide as its text needs, and its title often needs
// more ("Authentication failed" over "Couldn't start session"): wide enough
// for the title in bold, larger than body text, as title bars draw it.
int title_width(GtkWidget* dialog, const std::string& title) {
  PangoContext* context = gtk_widget_get_pango_context(dialog);
  PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(context));
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, title.c_str(), -1);
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  pango_font_description_free(font);
  return std::min(width + kTitleBarChromePx, kTitleWidthCapPx);
}

// Only a shown window makes a useful parent; a hidden one would hide the dialog with it.
GtkWindow* usable_parent(GtkWindow* parent) {
  return parent && gtk_widget_get_mapped(GTK_WIDGET(parent)) ? parent : nullptr;
}

// "*.png" for any letter case: "*.[pP][nN][gG]".
std::string any_case_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

class GtkDialogBackend : public DialogBackend {
 public:
  explicit GtkDialogBackend(DialogButtonLabelSource labels) : labels_(std::move(labels)) {}

  bool message(const MessageDialogRequest& r) override {
    if (closed_) return false;
    GtkMessageType type = r.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : r.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    GtkWidget* d = gtk_message_dialog_new(usable_parent(r.parent), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          r.message.c_str());
    if (!r.title.empty()) {
      gtk_window_set_title(GTK_WINDOW(d), r.title.c_str());
      gtk_widget_set_size_request(d, title_width(d, r.title), -1);
    }
    const DialogButtonLabels own = button_labels();
    auto label = [](const std::optional<std::string>& custom, const std::string& own_label, const char* fallback) {
      if (custom) return literal_label(*custom);
      return own_label.empty() ? std::string(gtk_text(fallback)) : own_label;
    };
    switch (r.buttons) {
      case MessageButtons::Ok:
        gtk_dialog_add_button(GTK_DIALOG(d), label(r.ok_label, own.ok, "_OK").c_str(), GTK_RESPONSE_OK);
        break;
      case MessageButtons::OkCancel:
        gtk_dialog_add_button(GTK_DIALOG(d), label(r.cancel_label, own.cancel, "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), label(r.ok_label, own.ok, "_OK").c_str(), GTK_RESPONSE_OK);
        break;
      case MessageButtons::YesNo:
        gtk_dialog_add_button(GTK_DIALOG(d), label(r.cancel_label, own.no, "_No").c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(d), label(r.ok_label, own.yes, "_Yes").c_str(), GTK_RESPONSE_YES);
        break;
    }
    gint response = run(d);
    gtk_widget_destroy(d);
    return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  }

  std::optional<std::string> save_file(const SaveDialogRequest& r) override {
    if (closed_) return std::nullopt;
    const DialogButtonLabels own = button_labels();
    const std::string cancel = own.cancel.empty() ? gtk_text("_Cancel") : own.cancel;
    const std::string save = own.save.empty() ? gtk_text("_Save") : own.save;
    GtkWidget* d = gtk_file_chooser_dialog_new(r.title.empty() ? nullptr : r.title.c_str(), usable_parent(r.parent),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, cancel.c_str(), GTK_RESPONSE_CANCEL,
                                               save.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    if (!r.directory.empty()) gtk_file_chooser_set_current_folder(chooser, r.directory.c_str());
    if (!r.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, r.suggested_name.c_str());
    for (const auto& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
    }
    std::optional<std::string> chosen;
    if (run(d) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(chooser);
      if (!name) name = gtk_file_chooser_get_uri(chooser);
      if (name) chosen = name;
      g_free(name);
    }
    gtk_widget_destroy(d);
    return chosen;
  }

  void close_all() override {
    closed_ = true;
    dismiss_open();
  }

  void dismiss_open() override {
    // The chooser's own question (replace the file?) is a dialog of its own,
    // transient for the chooser: it is answered too, or its loop would stay.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const bool ours = is_open(GTK_WIDGET(w)) || is_open(GTK_WIDGET(gtk_window_get_transient_for(w)));
      if (ours && GTK_IS_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
    }
    g_list_free(toplevels);
  }

 private:
  DialogButtonLabels button_labels() const { return labels_ ? labels_() : DialogButtonLabels{}; }

  bool is_open(GtkWidget* w) const { return w && std::find(open_.begin(), open_.end(), w) != open_.end(); }

  gint run(GtkWidget* d) {
    open_.push_back(d);
    gint response = gtk_dialog_run(GTK_DIALOG(d));
    open_.erase(std::find(open_.begin(), open_.end(), d));
    return response;
  }

  DialogButtonLabelSource labels_;
  std::vector<GtkWidget*> open_;  // in a nested loop now; main thread only
  bool closed_ = false;
};

using TextSlot = std::pair<const char*, std::optional<std::string>*>;

// Reads each optional text into its slot, in order; false once the first
// refusal has answered the call.
bool read_optional_texts(const InvocationPtr& call, std::initializer_list<TextSlot> slots) {
  for (auto [key, slot] : slots) {
    auto text = args::optional_text(*call, key);
    if (!text) {
      call->reject(text.error());
      return false;
    }
    *slot = std::move(text.value());
  }
  return true;
}

Result<std::vector<FileFilter>> decode_filters(const Invocation& call) {
  using R = Result<std::vector<FileFilter>>;
  std::vector<FileFilter> out;
  const Json* given = args::given(call, "filters");
  if (!given) return out;
  const Json& list = *given;
  if (!list.is_array()) return R::fail(args::invalid(call, "filters", "expected an array"));
  for (const Json& f : list) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array()) {
      return R::fail(args::invalid(call, "filters", "each filter needs a name and a list of extensions"));
    }
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const Json& e : f["extensions"]) {
      if (!e.is_string()) return R::fail(args::invalid(call, "filters", "extensions must be strings"));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

std::shared_ptr<DialogBackend> make_gtk_dialog_backend(DialogButtonLabelSource labels) {
  return std::make_shared<GtkDialogBackend>(std::move(labels));
}

DialogComponent::DialogComponent(std::shared_ptr<DialogBackend> backend) : backend_(std::move(backend)) {
  set_commands(make_commands());
}

void DialogComponent::setup(App& app) { app.manage(backend_); }

void DialogComponent::on_run_event(App&, RunEvent& event) {
  // Without a display the process ends right after: nothing is left to close.
  if (event.kind == RunEvent::Kind::Exit && !event.without_display) backend_->close_all();
  // A quit ends whatever dialog is open: one its caller waits on would hold the caller's shutdown.
  if (event.kind == RunEvent::Kind::ExitPending) backend_->dismiss_open();
}

CommandTable DialogComponent::make_commands() {
  auto message = [this](MessageButtons buttons) {
    return [this, buttons](App& app, const InvocationPtr& call) { show_message(app, call, buttons); };
  };
  return {
      {"ask", RunsOn::Main, message(MessageButtons::YesNo)},
      {"confirm", RunsOn::Main, message(MessageButtons::OkCancel)},
      {"message", RunsOn::Main, message(MessageButtons::Ok)},
      {"save", RunsOn::Main, [this](App& app, const InvocationPtr& call) { show_save(app, call); }},
  };
}

namespace {

// Found when the dialog opens: the calling window may be gone by then.
std::function<GtkWindow*()> parent_finder(App& app, const InvocationPtr& call) {
  return [&app, label = call->window_label()]() -> GtkWindow* {
    Window* w = app.window(label);
    return w ? w->gtk_window() : nullptr;
  };
}

}  // namespace

void DialogComponent::show_message(App& app, const InvocationPtr& call, MessageButtons buttons) {
  auto message = args::text(*call, "message");
  if (!message) return call->reject(message.error());
  MessageDialogRequest req;
  req.message = message.value();
  req.buttons = buttons;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  if (!read_optional_texts(call, {{"title", &title}, {"kind", &kind}})) return;
  req.title = title.value_or("");
  if (kind) {
    auto k = parse_message_kind(*kind);
    if (!k) return call->reject(args::invalid(*call, "kind", "expected \"info\", \"warning\" or \"error\""));
    req.kind = *k;
  }
  if (!read_optional_texts(call, {{"okLabel", &req.ok_label}, {"cancelLabel", &req.cancel_label}})) return;
  // Out of the message handler first; the dialog then runs its own nested loop.
  app.run_on_main([backend = backend_, req, call, parent_of = parent_finder(app, call),
                   answer_bool = buttons != MessageButtons::Ok]() mutable {
    req.parent = parent_of();
    bool ok = backend->message(req);
    call->resolve(answer_bool ? Json(ok) : Json(nullptr));
  });
}

void DialogComponent::show_save(App& app, const InvocationPtr& call) {
  SaveDialogRequest req;
  std::optional<std::string> title;
  std::optional<std::string> path;
  if (!read_optional_texts(call, {{"title", &title}, {"defaultPath", &path}})) return;
  req.title = title.value_or("");
  if (path) {
    const std::string& p = *path;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) {
      req.suggested_name = p;
    } else {
      req.directory = slash == 0 ? "/" : p.substr(0, slash);
      req.suggested_name = p.substr(slash + 1);
    }
  }
  auto filters = decode_filters(*call);
  if (!filters) return call->reject(filters.error());
  req.filters = std::move(filters.value());
  app.run_on_main([backend = backend_, req, call, parent_of = parent_finder(app, call)]() mutable {
    req.parent = parent_of();
    auto chosen = backend->save_file(req);
    call->resolve(chosen ? Json(*chosen) : Json(nullptr));
  });
}

}  // namespace fw
