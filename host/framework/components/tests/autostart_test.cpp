/*
 * Checks the login entry that fw::Autostart writes by handing it to other readers: plain text
 * searches, desktop-file-validate where it is installed, and GLib, which also launches it. The
 * fixture gives each test a fresh directory and points XDG_CONFIG_HOME there, so entries land
 * under root/config/autostart. The longest test takes one entry through enable, launch, a vanished
 * program and disable, and each step needs the one before it. The last test works the same switch
 * through the component's commands.
 */
#include "framework/components/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace fs = std::filesystem;
using fw::testing::call;
using fw::testing::read_file;

namespace {

// Sets an environment variable for the object's lifetime. The environment is shared by the whole
// process, so two objects for the same name must end in reverse order to restore the first value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable is unset again, while one that was set to an empty text gets that empty
    // text back.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the fixture passes a literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The quoting rule's backslashes are themselves escaped as key-file string
// escapes, so a literal backslash is written as four.
TEST(AutostartExec, QuotesAndEscapesLikeDesktopEntries) {
  // Traced for the path with a double quote: quoting turns it into \" and the key-file escape
  // doubles that backslash, so the line holds \\" there. A "%" is doubled but does not call for
  // quotes by itself.
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app --hidden"},
      {"/opt/My App/app", R"("/opt/My App/app" --hidden)"},
      {"/tmp/50%/app", "/tmp/50%%/app --hidden"},
      {R"(/tmp/a"b/app)", R"("/tmp/a\\"b/app" --hidden)"},
      {R"(/tmp/a\b/app)", R"("/tmp/a\\\\b/app" --hidden)"},
      {"/tmp/$HOME/app", R"("/tmp/\\$HOME/app" --hidden)"},
      {"/tmp/it's `here`/app", R"("/tmp/it's \\`here\\`/app" --hidden)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::Autostart::exec_value({c.exe, "--hidden"}), c.exec) << c.exe;
}

// desktop-file-utils, when installed, checks the entry against the standard.
void expect_valid_entry(const fs::path& entry) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return;
  // Single quotes hold only while the path has none. This is the entry's own path, not the awkward
  // executable path written inside it.
  std::string cmd = "desktop-file-validate '" + entry.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(entry);
}

class AutostartTest : public ::testing::Test {
 protected:
  fs::path root = fw::testing::make_temp_dir();
  // Must stay below `root`: members are built in order of declaration, and this one reads `root`.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(AutostartTest, EntryLaunchesTheExecutableWithItsArguments) {
  // An executable whose path needs quoting and escaping; it records its argv.
  // (No "%" here: GLib checks the program before expanding "%%", so it cannot
  // load such an entry; the table above covers "%".)
  fs::path dir = root / "bin dir 'q' \"dq\" $x `b` \\";
  fs::create_directories(dir);
  fs::path exe = dir / "app";
  fs::path out = root / "argv.txt";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run. Its printf repeats the format per argument, giving the program path first and then one
  // argument a line.
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
  ::chmod(exe.c_str(), 0755);
  fw::Autostart autostart("FwTest", {"--hidden"}, exe);
  EXPECT_EQ(autostart.entry_path(), root / "config" / "autostart" / "FwTest.desktop");
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value(), true);
  struct stat st {};
  ASSERT_EQ(::stat(autostart.entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the entry is the user's alone";

  const std::string entry = read_file(autostart.entry_path());
  // The newline in the search keeps TryExec= from matching, and the + 1 steps over it.
  auto exec_line = entry.substr(entry.find("\nExec=") + 1);
  exec_line = exec_line.substr(0, exec_line.find('\n'));
  EXPECT_TRUE(exec_line.ends_with(" --hidden")) << exec_line;

  expect_valid_entry(autostart.entry_path());

  // GLib's own desktop-entry parser must give back exactly our argv.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart.entry_path().c_str());
  ASSERT_NE(info, nullptr) << entry;
  GError* err = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(info);
  // The launch returns before the script has run, so this waits up to 500 times 20 ms, ten
  // seconds. The flag is the last thing written, so seeing it means the output is whole.
  for (int i = 0; i < 500 && read_file(out).find("--hidden") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(out), exe.string() + "\n--hidden\n");

  // Once the program is gone (its package removed), sessions skip the entry:
  // those that read only TryExec as well as GLib's.
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, autostart.entry_path().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* try_exec = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
  EXPECT_EQ(std::string(try_exec ? try_exec : ""), exe.string()) << entry;
  g_free(try_exec);
  g_key_file_unref(kf);
  // Renaming takes the program away without losing it: the entry that loaded above now gives null,
  // and the program can be put back.
  fs::path moved = root / "moved-app";
  fs::rename(exe, moved);
  EXPECT_EQ(g_desktop_app_info_new_from_filename(autostart.entry_path().c_str()), nullptr) << entry;
  fs::rename(moved, exe);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_EQ(autostart.is_enabled().value(), false);
  EXPECT_TRUE(autostart.disable());  // already off is not an error
}

TEST_F(AutostartTest, EntryForAPathWithPercentAndQuotesValidates) {
  // This executable is never created, so enable() has to work without the program being there.
  fw::Autostart autostart("FwTest", {"--hidden"}, root / "50% \"off\"" / "app");
  ASSERT_TRUE(autostart.enable());
  expect_valid_entry(autostart.entry_path());
}

TEST_F(AutostartTest, EntrySwitchedOffInPlaceCountsAsDisabled) {
  fw::Autostart autostart("FwTest", {"--hidden"});
  fs::create_directories(autostart.entry_path().parent_path());
  for (const char* flags : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    // Opening the stream truncates the file, so each pass tests one flag alone.
    std::ofstream(autostart.entry_path()) << "[Desktop Entry]\nType=Application\nName=FwTest\nExec=app\n" << flags;
    EXPECT_EQ(autostart.is_enabled().value(), false) << flags;
  }
}

TEST_F(AutostartTest, ComponentCommands) {
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  fw::AutostartComponent component(std::make_shared<fw::Autostart>("FwTest", std::vector<std::string>{"--hidden"}));
  component.setup(app);
  EXPECT_EQ(app.try_state<fw::Autostart>(), component.autostart());

  EXPECT_EQ(call(component, app, "is_enabled").value, false);
  EXPECT_TRUE(call(component, app, "enable").ok);
  EXPECT_EQ(call(component, app, "is_enabled").value, true);
  EXPECT_TRUE(call(component, app, "disable").ok);
  EXPECT_EQ(call(component, app, "is_enabled").value, false);
  // An unknown command is reported as not handled, which differs from a command that ran and
  // failed.
  EXPECT_FALSE(call(component, app, "toggle").handled);
}

}  // namespace
