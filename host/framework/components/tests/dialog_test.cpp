/*
 * Checks dialogs at two levels. With a fake backend, the tests follow command arguments into
 * request structs and the backend's answers back out as JSON. With the GTK backend, which needs a
 * display, each call blocks in a nested main loop, so a timer set beforehand must find the dialog,
 * inspect it and answer it from inside that loop. The exit test stacks a second dialog on the
 * first and raises the exit while both loops are running.
 */
#include "framework/components/dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

using fw::Json;
using fw::testing::call;
using fw::testing::error_of;

namespace {

// Keeps a copy of each request and returns whatever the test set beforehand. An empty `chosen`
// stands for a cancelled save dialog.
class FakeDialogs : public fw::DialogBackend {
 public:
  std::vector<fw::MessageDialogRequest> messages;
  std::vector<fw::SaveDialogRequest> saves;
  bool answer = true;
  std::optional<std::string> chosen;
  bool message(const fw::MessageDialogRequest& r) override {
    messages.push_back(r);
    return answer;
  }
  std::optional<std::string> save_file(const fw::SaveDialogRequest& r) override {
    saves.push_back(r);
    return chosen;
  }
};

class DialogTest : public ::testing::Test {
 protected:
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  // Declared before `dialogs`, whose initialiser uses it.
  std::shared_ptr<FakeDialogs> fake = std::make_shared<FakeDialogs>();
  fw::DialogComponent dialogs{fake};
};

TEST_F(DialogTest, QuestionsAndMessagesReachTheBackend) {
  dialogs.setup(app);
  EXPECT_EQ(app.try_state<fw::DialogBackend>(), fake);

  // The answer is switched between the calls, so the values show that the backend's reply is
  // passed on.
  fake->answer = false;
  EXPECT_EQ(call(dialogs, app, "ask", {{"message", "Delete?"}, {"title", "Notes"}, {"kind", "warning"}}).value, false);
  fake->answer = true;
  EXPECT_EQ(call(dialogs, app, "confirm", {{"message", "Go?"}, {"okLabel", "Go"}, {"cancelLabel", "Stay"}}).value,
            true);
  // A null title is accepted, and the result is null even though the backend returned true: a
  // plain message has no answer to give.
  EXPECT_EQ(call(dialogs, app, "message", {{"message", "Done"}, {"kind", "error"}, {"title", nullptr}}).value, nullptr);

  ASSERT_EQ(fake->messages.size(), 3u);
  // This reference points into the vector, so no further message may be recorded while it is in
  // use.
  const auto& ask = fake->messages[0];
  EXPECT_EQ(ask.message, "Delete?");
  EXPECT_EQ(ask.title, "Notes");
  EXPECT_EQ(ask.kind, fw::MessageKind::Warning);
  EXPECT_EQ(ask.buttons, fw::MessageButtons::YesNo);
  EXPECT_EQ(fake->messages[1].buttons, fw::MessageButtons::OkCancel);
  EXPECT_EQ(fake->messages[1].ok_label, "Go");
  EXPECT_EQ(fake->messages[1].cancel_label, "Stay");
  // The confirm call named no kind, and Info is what it falls back to.
  EXPECT_EQ(fake->messages[1].kind, fw::MessageKind::Info);
  EXPECT_EQ(fake->messages[2].buttons, fw::MessageButtons::Ok);
  EXPECT_EQ(fake->messages[2].kind, fw::MessageKind::Error);
}

TEST_F(DialogTest, BadArgumentsOpenNothing) {
  EXPECT_EQ(error_of(call(dialogs, app, "ask", {{"title", "t"}})),
            "command plugin:dialog|ask missing required key message");
  EXPECT_EQ(error_of(call(dialogs, app, "message", {{"message", "m"}, {"kind", "fatal"}})),
            "invalid args `kind` for command `plugin:dialog|message`: expected \"info\", \"warning\" or \"error\"");
  // A filter needs its extensions as well as its name.
  EXPECT_FALSE(call(dialogs, app, "save", {{"filters", {{{"name", "PNG"}}}}}).ok);
  // Arguments are checked before the backend is called, so a refused command leaves no request
  // behind.
  EXPECT_TRUE(fake->messages.empty());
  EXPECT_TRUE(fake->saves.empty());
  EXPECT_FALSE(call(dialogs, app, "open", Json::object()).handled);
}

TEST_F(DialogTest, SaveSplitsTheDefaultPathAndAnswersNullOnCancel) {
  fake->chosen = "/home/u/Pictures/shot.png";
  // The default path is cut at its last slash: "/home/u/Pictures" becomes the directory and
  // "clip.png" the suggested name.
  auto a = call(
      dialogs, app, "save",
      {{"defaultPath", "/home/u/Pictures/clip.png"}, {"filters", {{{"name", "PNG Image"}, {"extensions", {"png"}}}}}});
  EXPECT_EQ(a.value, "/home/u/Pictures/shot.png");
  ASSERT_EQ(fake->saves.size(), 1u);
  EXPECT_EQ(fake->saves[0].directory, "/home/u/Pictures");
  EXPECT_EQ(fake->saves[0].suggested_name, "clip.png");
  ASSERT_EQ(fake->saves[0].filters.size(), 1u);
  EXPECT_EQ(fake->saves[0].filters[0].name, "PNG Image");
  EXPECT_EQ(fake->saves[0].filters[0].extensions, std::vector<std::string>{"png"});

  fake->chosen.reset();
  EXPECT_EQ(call(dialogs, app, "save", {{"defaultPath", "clip.png"}}).value, nullptr);
  // Without a slash the whole text is the name and the directory stays empty.
  EXPECT_EQ(fake->saves[1].directory, "");
  EXPECT_EQ(fake->saves[1].suggested_name, "clip.png");
}

// The real GTK dialogs, answered from a timeout inside their nested loop.
bool have_display() { return fw::testing::require_display(gtk_init_check(nullptr, nullptr)); }

// Returns the last visible dialog in GTK's list, or null when there is none. The list is freed
// here, but the widgets in it are not ours to release.
GtkWidget* find_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Answers the next dialog that shows up, again every tick until it is gone:
// a file chooser may hold an early answer back while it is still loading.
struct Responder {
  int response;
  // Called once, before the first answer, while the dialog is sure to exist; may be empty.
  std::function<void(GtkWidget*)> inspect;
  GtkWidget* dialog = nullptr;  // cleared by GTK when destroyed
  // `dialog` is null both before the dialog appears and after it is destroyed; this flag tells the
  // two apart.
  bool seen = false;
};

gboolean respond(gpointer data) {
  auto* r = static_cast<Responder*>(data);
  if (!r->seen) {
    r->dialog = find_dialog();
    if (!r->dialog) return G_SOURCE_CONTINUE;
    r->seen = true;
    // GTK sets the field to null when the dialog goes away, so a later tick does not answer a
    // freed widget.
    g_object_add_weak_pointer(G_OBJECT(r->dialog), reinterpret_cast<gpointer*>(&r->dialog));
    if (r->inspect) r->inspect(r->dialog);
  }
  // Reached only after the dialog has been seen, so null here means that it is gone and the
  // timer's work is done.
  if (!r->dialog) return G_SOURCE_REMOVE;
  gtk_dialog_response(GTK_DIALOG(r->dialog), r->response);
  return G_SOURCE_CONTINUE;
}

// Runs `show` (which blocks in a dialog) while `r` answers that dialog.
template <class F>
auto answered(Responder& r, F show) {
  // The timer holds the address of `r`, so it must not outlive this call.
  guint id = g_timeout_add(20, respond, &r);
  auto result = show();
  // `show` can return before the tick that would have ended the timer. The lookup comes first
  // because removing an id that has already gone makes GLib log an error.
  if (g_main_context_find_source_by_id(nullptr, id)) g_source_remove(id);
  return result;
}

TEST(GtkDialogsX11, NestedLoopsAnswerWithTheUsersChoice) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto backend = fw::make_gtk_dialog_backend();

  fw::MessageDialogRequest ask{nullptr, "Title",     "Really?", fw::MessageKind::Warning, fw::MessageButtons::YesNo,
                               "Do_it", std::nullopt};
  std::string label;
  Responder yes{GTK_RESPONSE_YES, [&](GtkWidget* d) {
                  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Title");
                  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
                  // Copied into a string, as the button is destroyed with its dialog.
                  label = gtk_button_get_label(GTK_BUTTON(button));
                }};
  EXPECT_TRUE(answered(yes, [&] { return backend->message(ask); }));
  EXPECT_EQ(label, "Do__it");  // shown literally, not as a mnemonic

  // Closing the window without choosing a button counts as a no.
  Responder closed{GTK_RESPONSE_DELETE_EVENT, nullptr};
  EXPECT_FALSE(answered(closed, [&] { return backend->message(ask); }));

  const auto dir = fw::testing::make_temp_dir();  // empty, so no overwrite question comes up
  fw::SaveDialogRequest save;
  save.suggested_name = "clip.png";
  save.directory = dir.string();
  save.filters = {{"PNG Image", {"png"}}};
  Responder accept{GTK_RESPONSE_ACCEPT, [](GtkWidget* d) {
                     // Checked as a setting, since the empty directory never lets the question
                     // itself appear.
                     EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(d)));
                     GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d));
                     ASSERT_NE(f, nullptr);
                     EXPECT_STREQ(gtk_file_filter_get_name(f), "PNG Image");
                   }};
  auto chosen = answered(accept, [&] { return backend->save_file(save); });
  EXPECT_EQ(chosen, (dir / "clip.png").string());

  Responder cancel{GTK_RESPONSE_CANCEL, nullptr};
  EXPECT_EQ(answered(cancel, [&] { return backend->save_file(save); }), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(GtkDialogsX11, ButtonsSpeakTheLabelSourcesLanguageUnlessTheCallerNamesThem) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto backend = fw::make_gtk_dialog_backend([] {
    // These labels reach the buttons with their underscores intact and so keep their mnemonics,
    // unlike a label from the caller, whose underscore is doubled.
    return fw::DialogButtonLabels{"_Aceptar", "_Cancelar", "_Sí", "_No", "_Guardar"};
  });
  std::vector<std::string> labels;
  auto read_buttons = [&](std::initializer_list<int> responses) {
    // A copy: the list's array ends with the call that made it.
    return [&labels, responses = std::vector<int>(responses)](GtkWidget* d) {
      for (int response : responses) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
        // A missing button is recorded too, so the later labels keep their places in the list.
        labels.push_back(button ? gtk_button_get_label(GTK_BUTTON(button)) : "(none)");
      }
    };
  };
  fw::MessageDialogRequest ask{
      nullptr, "", "Really?", fw::MessageKind::Warning, fw::MessageButtons::YesNo, std::nullopt, std::nullopt};
  Responder yes_no{GTK_RESPONSE_NO, read_buttons({GTK_RESPONSE_YES, GTK_RESPONSE_NO})};
  answered(yes_no, [&] { return backend->message(ask); });
  fw::MessageDialogRequest alert{nullptr,      "",          "Done", fw::MessageKind::Info, fw::MessageButtons::Ok,
                                 std::nullopt, std::nullopt};
  Responder ok{GTK_RESPONSE_OK, read_buttons({GTK_RESPONSE_OK})};
  answered(ok, [&] { return backend->message(alert); });
  // Only one label is named: the yes button takes it, while the no button still gets its text from
  // the source.
  ask.ok_label = "Borrar";
  Responder named{GTK_RESPONSE_NO, read_buttons({GTK_RESPONSE_YES, GTK_RESPONSE_NO})};
  answered(named, [&] { return backend->message(ask); });
  const auto dir = fw::testing::make_temp_dir();
  fw::SaveDialogRequest save;
  save.directory = dir.string();
  Responder chooser{GTK_RESPONSE_CANCEL, read_buttons({GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL})};
  answered(chooser, [&] { return backend->save_file(save); });
  std::filesystem::remove_all(dir);

  // In order: two labels from the question, one from the alert, two from the question with its own
  // label, and two from the file chooser.
  EXPECT_EQ(labels, (std::vector<std::string>{"_Sí", "_No", "_Aceptar", "Borrar", "_No", "_Guardar", "_Cancelar"}));
}

// Inside our dialog's loop: a question of its own on top (as the file
// chooser asks before replacing a file), and while both are up, the exit.
struct ExitWhileOpen {
  fw::DialogComponent* component;
  fw::App* app;
  bool asked = false;
  gint inner_response = 0;
  bool exit_raised = false;
  bool forced = false;  // the exit left a dialog open: answered here so the test ends
};

// Runs inside the inner dialog's loop, with both dialog calls still on the stack. They can return
// only after this callback does, so the exit has to ask them to close and cannot wait for them.
gboolean raise_exit(gpointer data) {
  auto* e = static_cast<ExitWhileOpen*>(data);
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  e->component->on_run_event(*e->app, exit);
  e->exit_raised = true;
  return G_SOURCE_REMOVE;
}

// Keeps firing every five seconds until the test removes it, so a dialog still open after one
// round is answered in the next.
gboolean force_close(gpointer data) {
  auto* e = static_cast<ExitWhileOpen*>(data);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      e->forced = true;
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

gboolean ask_on_top(gpointer data) {
  auto* e = static_cast<ExitWhileOpen*>(data);
  GtkWidget* outer = find_dialog();
  // Keeps ticking until the outer dialog is visible, and puts only one question on top of it.
  if (!outer || e->asked) return e->asked ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  e->asked = true;
  GtkWidget* inner = gtk_message_dialog_new(GTK_WINDOW(outer), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_YES_NO, "Replace it?");
  // Set before gtk_dialog_run, which blocks until the question is answered.
  g_timeout_add(100, raise_exit, e);
  e->inner_response = gtk_dialog_run(GTK_DIALOG(inner));
  // gtk_dialog_run leaves the dialog alive when it returns, so it is destroyed by hand.
  gtk_widget_destroy(inner);
  return G_SOURCE_REMOVE;
}

TEST(GtkDialogsX11, TheExitClosesOpenDialogsAndLaterOnesAnswerAtOnce) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto backend = fw::make_gtk_dialog_backend();
  fw::DialogComponent component{backend};
  fw::testing::FakeApp app;
  fw::MessageDialogRequest ask{
      nullptr, "", "Really?", fw::MessageKind::Warning, fw::MessageButtons::YesNo, std::nullopt, std::nullopt};

  ExitWhileOpen e{&component, &app};
  g_timeout_add(20, ask_on_top, &e);
  // Without this guard an exit that left a dialog open would hang the test in its nested loop;
  // `forced` then records the failure.
  guint guard = g_timeout_add(5000, force_close, &e);
  EXPECT_FALSE(backend->message(ask));
  g_source_remove(guard);
  EXPECT_TRUE(e.exit_raised);
  // The inner dialog was made directly with GTK, not by the backend, so the exit has to close
  // dialogs it did not open.
  EXPECT_EQ(e.inner_response, GTK_RESPONSE_DELETE_EVENT);
  EXPECT_FALSE(e.forced) << "the exit left a dialog open";
  EXPECT_EQ(find_dialog(), nullptr);

  // Opened after the exit: answered as closed without showing anything.
  EXPECT_FALSE(backend->message(ask));
  fw::SaveDialogRequest save;
  save.suggested_name = "clip.png";
  EXPECT_EQ(backend->save_file(save), std::nullopt);
}

}  // namespace

// A short message under a longer title: the dialog is wide enough for the
// title in bold and the title bar's buttons beside it, so nothing elides it.
TEST(GtkDialogsX11, AMessageDialogIsWideEnoughForItsTitle) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto backend = fw::make_gtk_dialog_backend();
  struct Case {
    const char* title;
    const char* message;
  };
  for (const Case& c : {Case{"Authentication failed", "Couldn't start session"},
                        Case{"No se pudo iniciar la sesión de sincronización", "Inténtalo de nuevo."}}) {
    // If the dialog were never inspected both would stay 0, and the check below would fail, as 0
    // is less than 0 + 100.
    int width = 0, needed = 0;
    // Sizes are taken while the dialog is still up, because its window is gone once the call
    // returns.
    Responder ok{GTK_RESPONSE_OK, [&](GtkWidget* d) {
                   gtk_window_get_size(GTK_WINDOW(d), &width, nullptr);
                   PangoLayout* layout = gtk_widget_create_pango_layout(d, nullptr);
                   // The title goes into the markup unescaped, so a new case must not contain "&"
                   // or "<".
                   pango_layout_set_markup(layout, (std::string("<b>") + c.title + "</b>").c_str(), -1);
                   pango_layout_get_pixel_size(layout, &needed, nullptr);
                   g_object_unref(layout);
                 }};
    fw::MessageDialogRequest alert{nullptr,      c.title,     c.message, fw::MessageKind::Error, fw::MessageButtons::Ok,
                                   std::nullopt, std::nullopt};
    answered(ok, [&] { return backend->message(alert); });
    // The margin is added to the measured title: one of 200 px calls for a dialog at least 300 px
    // wide.
    EXPECT_GE(width, needed + 100) << c.title << ": " << width << " px for a title of " << needed << " px";
  }
}
