#include "framework/components/store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "framework/app.h"
#include "framework/resources.h"
#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace fs = std::filesystem;
using fw::Json;
using fw::testing::call;
using fw::testing::error_of;
using fw::testing::kind_of;
using fw::testing::read_file;

namespace {

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  fw::StoreComponent store;
  fs::path file() const { return app.data_dir() / "app-store.json"; }

  std::uint64_t load(const std::string& path = "app-store.json",
                     Json options = {{"defaults", Json::object()}, {"autoSave", false}}) {
    auto a = call(store, app, "load", {{"path", path}, {"options", options}});
    EXPECT_TRUE(a.ok) << error_of(a);
    return a.ok ? a.value.get<std::uint64_t>() : 0;
  }
};

TEST_F(StoreTest, CommandsRoundTripAndSavePrivately) {
  auto rid = load();
  const std::string envelope = R"({"state":{"stayOnTop":false,"language":"pt"},"version":0})";
  EXPECT_TRUE(call(store, app, "set", {{"rid", rid}, {"key", "settings-store"}, {"value", envelope}}).ok);
  EXPECT_TRUE(call(store, app, "set", {{"rid", rid}, {"key", "quillory.sync.device-id"}, {"value", "d-1"}}).ok);
  EXPECT_TRUE(call(store, app, "set", {{"rid", rid}, {"key", "gone"}, {"value", "x"}}).ok);

  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "settings-store"}}).value, Json::array({envelope, true}));
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "missing"}}).value, Json::array({nullptr, false}));
  EXPECT_EQ(call(store, app, "has", {{"rid", rid}, {"key", "gone"}}).value, true);
  EXPECT_EQ(call(store, app, "delete", {{"rid", rid}, {"key", "gone"}}).value, true);
  EXPECT_EQ(call(store, app, "delete", {{"rid", rid}, {"key", "gone"}}).value, false);
  EXPECT_EQ(call(store, app, "keys", {{"rid", rid}}).value, Json::array({"settings-store", "quillory.sync.device-id"}));
  EXPECT_EQ(call(store, app, "values", {{"rid", rid}}).value, Json::array({envelope, "d-1"}));
  EXPECT_EQ(call(store, app, "entries", {{"rid", rid}}).value[1], Json::array({"quillory.sync.device-id", "d-1"}));
  EXPECT_EQ(call(store, app, "length", {{"rid", rid}}).value, 2);

  auto saved = call(store, app, "save", {{"rid", rid}});
  ASSERT_TRUE(saved.ok) << error_of(saved);
  // Values stay texts in the file: a start-up reader finds the envelope as a JSON string.
  Json on_disk = Json::parse(read_file(file()));
  EXPECT_EQ(on_disk, Json({{"settings-store", envelope}, {"quillory.sync.device-id", "d-1"}}));
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(mode_of(app.data_dir()), 0700);
  EXPECT_EQ(names_in(app.data_dir()), std::vector<std::string>{"app-store.json"});  // no temporary left behind
}

TEST_F(StoreTest, OneStorePerPathForTheProcess) {
  write_text(file(), R"({"a":"from disk"})");
  auto rid = load("app-store.json", {{"defaults", {{"a", "default"}, {"b", "default"}}}});
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "a"}}).value[0], "from disk");
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "b"}}).value[0], "default");
  call(store, app, "set", {{"rid", rid}, {"key", "a"}, {"value", "in memory"}});

  // A second load neither rereads the file nor makes a second store.
  EXPECT_EQ(load(), rid);
  EXPECT_EQ(call(store, app, "get_store", {{"path", "app-store.json"}}).value, rid);
  EXPECT_EQ(call(store, app, "get_store", {{"path", "other.json"}}).value, nullptr);

  // A reloaded page has a fresh resource table: it gets a new id for the same store.
  app.resources().clear();
  EXPECT_FALSE(call(store, app, "get", {{"rid", rid}, {"key", "a"}}).ok);
  auto rid2 = load();
  EXPECT_NE(rid2, rid);
  EXPECT_EQ(call(store, app, "get", {{"rid", rid2}, {"key", "a"}}).value[0], "in memory");

  EXPECT_TRUE(call(store, app, "reset", {{"rid", rid2}}).ok);
  EXPECT_EQ(call(store, app, "entries", {{"rid", rid2}}).value,
            Json::array({Json::array({"a", "default"}), Json::array({"b", "default"})}));
  EXPECT_TRUE(call(store, app, "clear", {{"rid", rid2}}).ok);
  EXPECT_EQ(call(store, app, "length", {{"rid", rid2}}).value, 0);
  EXPECT_TRUE(call(store, app, "reload", {{"rid", rid2}}).ok);
  EXPECT_EQ(call(store, app, "get", {{"rid", rid2}, {"key", "a"}}).value[0], "from disk");
}

TEST_F(StoreTest, CorruptFileFailsLoadAndALaterLoadRetries) {
  for (const char* bad : {"{\"a\": ", "[\"not\", \"an object\"]"}) {
    write_text(file(), bad);
    auto a = call(store, app, "load", {{"path", "app-store.json"}});
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(kind_of(a), "unreadable");
    EXPECT_NE(error_of(a).find("app-store.json"), std::string::npos) << error_of(a);
    EXPECT_EQ(read_file(file()), bad);  // left for the user, not overwritten
  }
  write_text(file(), R"({"a":"fixed"})");
  auto rid = load();
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "a"}}).value[0], "fixed");
}

// Each is refused at once with a reason, and left where it is.
TEST_F(StoreTest, OnlyABoundedRegularFileIsRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
    std::string kind = "unreadable";
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }, "not a regular file"},
      {"broken link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x.json", p); }, "broken symlink"},
      {"over the size bound",
       [](const fs::path& p) {
         write_text(p, "{}");
         fs::resize_file(p, fw::kMaxStoreBytes + 1);  // sparse: costs no disk
       },
       "larger than " + std::to_string(fw::kMaxStoreBytes) + " bytes", "too-large"},
  };
  fs::create_directories(app.data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file());
    c.make(file());
    const auto started = std::chrono::steady_clock::now();
    auto a = call(store, app, "load", {{"path", "app-store.json"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(a.ok);
    EXPECT_NE(error_of(a).find("app-store.json"), std::string::npos) << error_of(a);
    EXPECT_NE(error_of(a).find(c.reason), std::string::npos) << error_of(a);
    EXPECT_EQ(kind_of(a), c.kind);
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(file(), ec))) << "left for the user";
  }
  fs::remove_all(file());
}

TEST_F(StoreTest, ASymlinkedStoreSavesThroughAndStaysALink) {
  auto elsewhere = fw::testing::make_temp_dir();
  const fs::path target = elsewhere / "real-store.json";
  write_text(target, R"({"a":"from target"})");
  fs::create_directories(app.data_dir());
  fs::create_symlink(target, file());

  auto rid = load();
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "a"}}).value[0], "from target");
  call(store, app, "set", {{"rid", rid}, {"key", "a"}, {"value", "saved"}});
  auto saved = call(store, app, "save", {{"rid", rid}});
  ASSERT_TRUE(saved.ok) << error_of(saved);
  EXPECT_TRUE(fs::is_symlink(file())) << "the link was replaced by a plain file";
  EXPECT_EQ(Json::parse(read_file(target))["a"], "saved");
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"real-store.json"});
  fs::remove_all(elsewhere);
}

TEST_F(StoreTest, TemporariesOfAnInterruptedSaveGoAtTheNextOpen) {
  write_text(file(), R"({"a":"kept"})");
  write_text(app.data_dir() / ".app-store.json.tmp-Ab12Cd", R"({"a":"half)");
  write_text(app.data_dir() / ".app-store.json.tmp-Zz99yy", "{}");
  write_text(app.data_dir() / ".other.json.tmp-Ab12Cd", "{}");       // another file's, not ours
  write_text(app.data_dir() / ".app-store.json.tmp-notours", "{}");  // not a mkstemp name
  auto rid = load();
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "a"}}).value[0], "kept");
  EXPECT_EQ(names_in(app.data_dir()),
            (std::vector<std::string>{".app-store.json.tmp-notours", ".other.json.tmp-Ab12Cd", "app-store.json"}));
}

TEST_F(StoreTest, RefusesPathsOutsideTheDataDirectory) {
  for (const char* path : {"", ".", "..", "../app-store.json", "sub/app-store.json", "/etc/passwd"}) {
    auto a = call(store, app, "load", {{"path", path}});
    EXPECT_FALSE(a.ok) << path;
    EXPECT_EQ(error_of(a), std::string("Store path must be a plain file name: ") + path);
  }
}

TEST_F(StoreTest, ResourceIdsAndArguments) {
  auto rid = load();
  auto image_rid = app.resources().add(std::make_shared<fw::Image>());

  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"get", {{"rid", 999}, {"key", "a"}}, "Store with resource id 999 not found"},
      {"get", {{"rid", image_rid}, {"key", "a"}}, "Store with resource id " + std::to_string(image_rid) + " not found"},
      {"get", {{"key", "a"}}, "command plugin:store|get missing required key rid"},
      {"set", {{"rid", rid}, {"key", "a"}}, "command plugin:store|set missing required key value"},
      {"set", {{"rid", rid}, {"value", "v"}}, "command plugin:store|set missing required key key"},
      {"load",
       {{"path", "x.json"}, {"options", {{"defaults", "x"}}}},
       "invalid args `options` for command `plugin:store|load`: `defaults` must be an object"},
  };
  for (const auto& c : cases) {
    auto a = call(store, app, c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(error_of(a), c.error);
  }
  EXPECT_FALSE(call(store, app, "rename", {{"rid", rid}}).handled);
}

TEST(AtomicWrite, AFailureBeforeTheRenameLeavesTheOldFile) {
  auto dir = fw::testing::make_temp_dir();
  auto file = dir / "state.json";
  ASSERT_TRUE(fw::write_file_atomically(file, "old contents"));
  auto s = fw::write_file_atomically(file, "new contents", 0600, [] { return fw::Status("simulated crash"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "simulated crash");
  EXPECT_EQ(read_file(file), "old contents");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});

  // A target that cannot be replaced (a directory) fails and leaves no temporary.
  fs::create_directory(dir / "busy.json");
  EXPECT_FALSE(fw::write_file_atomically(dir / "busy.json", "x"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"busy.json", "state.json"}));
  fs::remove_all(dir);
}

// A store that grew as large as a store may be opens again at the next start:
// a save past the bound is refused and the file keeps what it held.
// A folder that takes no writes fails the write with the kind the page tells
// the user; a failure of another cause has none.
TEST(AtomicWrite, AFailedWriteSaysWhetherTheFolderTakesNoWrites) {
  EXPECT_EQ(fw::write_file_atomically("/sys/fw-store-test.json", "{}").kind(), "read-only");
  auto dir = fw::testing::make_temp_dir();
  write_text(dir / "a-file", "");
  auto not_a_folder = fw::write_file_atomically(dir / "a-file" / "s.json", "{}");
  EXPECT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.kind(), "");
  fs::remove_all(dir);
}

TEST(StoreSave, OneBoundForSavingAndReading) {
  auto dir = fw::testing::make_temp_dir();
  const fs::path path = dir / "s.json";
  constexpr std::size_t kBound = 64;
  auto text_of_size = [](std::size_t n) { return std::string(n - std::string(R"({"a":""})").size(), 'x'); };

  fw::KeyValueStore kv(path, Json::object(), false, nullptr, kBound);
  kv.set("a", text_of_size(kBound));
  ASSERT_TRUE(kv.save());
  ASSERT_EQ(fs::file_size(path), kBound);

  kv.set("a", text_of_size(kBound + 1));
  auto refused = kv.save();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.kind(), "too-large");
  EXPECT_NE(refused.error().find("s.json"), std::string::npos) << refused.error();
  EXPECT_EQ(fs::file_size(path), kBound);

  fw::KeyValueStore next_start(path, Json::object(), false, nullptr, kBound);
  ASSERT_TRUE(next_start.reload());
  EXPECT_EQ(next_start.get("a"), Json(text_of_size(kBound)));
  fs::remove_all(dir);
}

TEST_F(StoreTest, ExitSavesWhatThePageLeftUnsavedAndNothingElse) {
  auto rid = load();
  call(store, app, "set", {{"rid", rid}, {"key", "kept"}, {"value", "in memory only"}});
  auto kv = store.find(app, "app-store.json");
  ASSERT_TRUE(kv);
  int writes = 0;
  kv->set_writer([&](const fs::path& p, const fw::ContentsWriter& contents) {
    ++writes;
    return fw::write_file_atomically(p, contents);
  });
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  store.on_run_event(app, exit);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Json::parse(read_file(file()))["kept"], "in memory only");

  // Saved already: the exit does not write the file again.
  store.on_run_event(app, exit);
  EXPECT_EQ(writes, 1);
  call(store, app, "set", {{"rid", rid}, {"key", "kept"}, {"value", "saved"}});
  ASSERT_TRUE(call(store, app, "save", {{"rid", rid}}).ok);
  writes = 0;
  store.on_run_event(app, exit);
  EXPECT_EQ(writes, 0);

  // The same value set again is no change to save, nor for the page's save.
  call(store, app, "set", {{"rid", rid}, {"key", "kept"}, {"value", "saved"}});
  ASSERT_TRUE(call(store, app, "save", {{"rid", rid}}).ok);
  store.on_run_event(app, exit);
  EXPECT_EQ(writes, 0);
  call(store, app, "set", {{"rid", rid}, {"key", "kept"}, {"value", "changed"}});
  store.on_run_event(app, exit);
  EXPECT_EQ(writes, 1);
}

// A save that fails at exit (a full disk) never ends with success: the exit
// code fails, and the text the save meant to write is kept beside the store.
TEST_F(StoreTest, AFailedSaveAtExitFailsTheExitAndKeepsTheTextBeside) {
  auto rid = load();
  call(store, app, "set", {{"rid", rid}, {"key", "note"}, {"value", "typed just before the end"}});
  auto kv = store.find(app, "app-store.json");
  ASSERT_TRUE(kv);
  kv->set_writer(
      [](const fs::path&, const fw::ContentsWriter&) { return fw::Status("write failed: No space left on device"); });
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  store.on_run_event(app, exit);
  EXPECT_EQ(exit.code, fw::kExitCodeUnsaved);
  const auto kept = fw::kept_aside_copies(app, file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].parent_path(), file().parent_path());
  EXPECT_EQ(kept[0].filename().string().rfind("app-store.json.unsaved-", 0), 0u) << kept[0];
  EXPECT_EQ(Json::parse(read_file(kept[0]))["note"], "typed just before the end");
  EXPECT_FALSE(fs::exists(file()));

  // A save at exit that succeeds leaves the code as it was.
  kv->set_writer(
      [](const fs::path& p, const fw::ContentsWriter& contents) { return fw::write_file_atomically(p, contents); });
  fw::RunEvent next{fw::RunEvent::Kind::Exit};
  store.on_run_event(app, next);
  EXPECT_EQ(next.code, 0);
  EXPECT_EQ(Json::parse(read_file(file()))["note"], "typed just before the end");
}

// The exit's save keeps what it could not write beside the store through a
// writer of its own: a save a worker makes meanwhile still goes through the
// store's writer. Of the copies kept, the newest few stay; one this run kept
// goes once the store saved since.
TEST_F(StoreTest, KeptCopiesAreAFewAndGoOnceSavedAgain) {
  auto rid = load();
  fs::create_directories(file().parent_path());
  const std::vector<std::string> earlier = {"2020-01-01T00-00-00Z", "2020-01-02T00-00-00Z", "2020-01-03T00-00-00Z",
                                            "2020-01-04T00-00-00Z"};
  for (const auto& stamp : earlier) write_text(file().string() + ".unsaved-" + stamp, R"({"from":"an earlier run"})");
  call(store, app, "set", {{"rid", rid}, {"key", "note"}, {"value", "typed just before the end"}});
  auto kv = store.find(app, "app-store.json");
  ASSERT_TRUE(kv);
  int worker_saves = 0;
  kv->set_writer([&](const fs::path&, const fw::ContentsWriter&) {
    // A worker's save while the exit saves: it must not keep a copy aside.
    if (worker_saves++ == 0) (void)kv->writer()(file(), [](const auto&) { return fw::ok_status(); });
    return fw::Status::fail("write failed: No space left on device", "no-space");
  });
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  {
    fw::testing::LogCapture log;
    store.on_run_event(app, exit);
    EXPECT_EQ(log.count("are kept in"), 1) << log.text();
  }
  EXPECT_EQ(exit.code, fw::kExitCodeUnsaved);
  auto kept = fw::kept_aside_copies(app, file());
  ASSERT_EQ(kept.size(), fw::kMaxKeptCopies);
  EXPECT_EQ(kept.front().filename().string(), "app-store.json.unsaved-" + earlier[2]);
  EXPECT_EQ(Json::parse(read_file(kept.back()))["note"], "typed just before the end");

  // The disk takes writes again: the page's next save makes this run's copy
  // needless, and leaves those of earlier runs.
  kv->set_writer(
      [](const fs::path& p, const fw::ContentsWriter& contents) { return fw::write_file_atomically(p, contents); });
  ASSERT_TRUE(call(store, app, "save", {{"rid", rid}, {"keys", Json::array({"note"})}}).ok);
  kept = fw::kept_aside_copies(app, file());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.back().filename().string(), "app-store.json.unsaved-" + earlier[3]);
}

// A store grown past its bound is refused to its file, which must stay
// loadable; at exit, its contents are still kept aside whole, whether the
// save failed while writing the file or before (the texts lying in too many
// files go to a private copy first, refused there).
TEST(StoreExit, AStorePastItsBoundIsKeptAsideWholeAtExit) {
  constexpr std::size_t kBound = 4 * fw::kTextBufferBytes;
  const std::string notes(fw::kTextBufferBytes, 'n');
  struct Case {
    const char* name;
    int texts_added;  // each save of one puts its text in a file of its own
  };
  for (const Case& c : {Case{"the texts in memory", 0}, Case{"the texts in many files", 8}}) {
    SCOPED_TRACE(c.name);
    fw::testing::FakeApp app{fw::testing::Tasks::Threads};
    fw::StoreComponent component(fw::StoreOptions{{}, nullptr, kBound});
    const fs::path path = app.data_dir() / "app-store.json";
    write_text(path, Json({{"notes", notes}, {"setting", 1}}).dump());
    auto loaded = call(component, app, "load", {{"path", "app-store.json"}});
    ASSERT_TRUE(loaded.ok) << error_of(loaded);
    const auto rid = loaded.value.get<std::uint64_t>();
    std::string held = notes;
    const auto add = [&](const std::string& text) {
      const std::uint64_t units = held.size();
      auto spliced = call(component, app, "splice",
                          {{"rid", rid},
                           {"key", "notes"},
                           {"baseLength", units},
                           {"parts", Json::array({Json::array({0, units}), text})}});
      ASSERT_TRUE(spliced.ok) << error_of(spliced);
      held += text;
    };
    for (int i = 0; i < c.texts_added; ++i) {
      add(std::string(65536, static_cast<char>('a' + i)));
      ASSERT_TRUE(call(component, app, "save", {{"rid", rid}}).ok);
    }
    const std::string saved = read_file(path);
    add(std::string(kBound, 'z'));
    ASSERT_TRUE(call(component, app, "set", {{"rid", rid}, {"key", "setting"}, {"value", 2}}).ok);
    int writes = 0;
    component.find(app, "app-store.json")->set_writer([&](const fs::path& p, const fw::ContentsWriter& contents) {
      ++writes;
      return fw::write_file_atomically(p, contents);
    });

    fw::RunEvent exit{fw::RunEvent::Kind::Exit};
    {
      fw::testing::LogCapture log;
      component.on_run_event(app, exit);
      EXPECT_EQ(log.count("are lost"), 0) << log.text();
    }
    EXPECT_EQ(exit.code, fw::kExitCodeUnsaved);
    EXPECT_EQ(writes, c.texts_added == 0 ? 1 : 0);
    EXPECT_EQ(read_file(path), saved);
    const auto kept = fw::kept_aside_copies(app, path);
    ASSERT_EQ(kept.size(), 1u);
    auto copy = fw::parse_json(read_file(kept[0]));
    ASSERT_TRUE(copy.ok()) << "the copy reads";
    EXPECT_TRUE(copy.value() == Json({{"notes", held}, {"setting", 2}}));
  }
}

// The members asked for are found past anything a store may hold before them,
// and only a whole JSON object gives any.
TEST(TopLevelStrings, FindsTheNamedStringMembersOfAWholeObject) {
  auto dir = fw::testing::make_temp_dir();
  const fs::path path = dir / "s.json";
  using Map = std::map<std::string, std::string>;
  using Found = std::optional<Map>;
  const std::vector<std::pair<std::string, Found>> cases = {
      {R"({"a":"1","b":"2"})", Found(Map{{"a", "1"}})},
      {R"( { "n" : "x\\\"}, {" , "o":{"a":["\"",{"a":"no"}],"t":true,"n":-1.5e3,"z":null}, "a" : "\u00e9\n" } )",
       Found(Map{{"a", "\u00e9\n"}})},
      {R"({"a":{"nested":"no"},"b":"2"})", Found(Map{})},
      {R"({"a":"first","a":"second"})", Found(Map{{"a", "second"}})},
      {R"({"\u0061":"escaped key"})", Found(Map{{"a", "escaped key"}})},
      {R"({})", Found(Map{})},
      {R"({"a":"1"} trailing)", std::nullopt},
      {R"({"a":"1",})", std::nullopt},
      {R"({"a":"unterminated})", std::nullopt},
      {R"({"b":"x\"})", std::nullopt},
      {R"(["a","1"])", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_text(path, text);
    auto got = fw::read_top_level_strings(path, {"a"}, 1024);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(got.value(), expected) << text;
  }
  EXPECT_FALSE(fw::read_top_level_strings(dir / "missing.json", {"a"}, 1024).value().has_value());
  write_text(path, std::string(2000, ' ') + "{}");
  EXPECT_FALSE(fw::read_top_level_strings(path, {"a"}, 1024)) << "past the bound";
  fs::remove_all(dir);
}

TEST(StoreSave, ConcurrentSavesLandInOrder) {
  auto dir = fw::testing::make_temp_dir();
  fw::KeyValueStore kv(dir / "s.json", Json::object());
  std::mutex written_mu;
  std::vector<int> written;
  kv.set_writer([&](const fs::path& p, const fw::ContentsWriter& contents) {
    std::string text;
    EXPECT_TRUE(contents([&](std::string_view piece) {
      text += piece;
      return fw::ok_status();
    }));
    thread_local std::mt19937 rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    {
      std::lock_guard lock(written_mu);
      written.push_back(Json::parse(text)["n"].get<int>());
    }
    return fw::write_file_atomically(p, text);
  });

  std::mutex order_mu;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        {
          std::lock_guard lock(order_mu);
          kv.set("n", ++counter);
        }
        EXPECT_TRUE(kv.save());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(written.size(), 80u);
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  EXPECT_EQ(written.back(), 80);
  EXPECT_EQ(Json::parse(read_file(dir / "s.json"))["n"], 80);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A large text changes in a few places: the page sends only what changed,
// with the kept ranges counted in UTF-16 units, as the page counts them.
TEST(StoreSplice, PutsTheKeptRangesAndTheTextsTogetherAndRefusesAnyOtherBase) {
  const std::string base = "ab\u00e9\U0001F600cd";  // a, b, é, 😀 (two units), c, d: 7 units
  using Parts = std::vector<fw::SplicePart>;
  const auto text = [](const char* t) { return fw::SplicePart{0, 0, std::string(t)}; };
  const auto range = [](std::uint64_t start, std::uint64_t length) { return fw::SplicePart{start, length, {}}; };
  const struct {
    const char* name;
    std::uint64_t units;
    Parts parts;
    std::optional<std::string> expected;
  } cases[] = {
      {"two changes", 7, {range(0, 2), text("X"), range(2, 3), text("Y"), range(6, 1)}, "abX\u00e9\U0001F600Yd"},
      {"insert at the start", 7, {text("<"), range(0, 7)}, "<" + base},
      {"append", 7, {range(0, 7), text(">")}, base + ">"},
      {"ranges moved", 7, {range(5, 2), range(0, 2)}, "cdab"},
      {"all replaced", 7, {text("new")}, "new"},
      {"a base said to be empty", 0, {range(0, 0), text("x")}, std::nullopt},
      {"another length", 8, {range(0, 2)}, std::nullopt},
      {"past the end", 7, {range(5, 3)}, std::nullopt},
      {"an edge inside a character", 7, {range(0, 4), text("x")}, std::nullopt},
  };
  // The spliced text as one text, or none where the splice is refused.
  const auto splice = [](const std::string& over, std::uint64_t units, const Parts& parts) {
    auto rope = fw::splice_rope(fw::TextRope(over), units, parts);
    return rope ? std::optional<std::string>(rope->flatten().value()) : std::nullopt;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splice(base, c.units, c.parts), c.expected) << c.name;
  }
  EXPECT_EQ(splice("", 0, {range(0, 0), text("x")}), "x");
}

TEST_F(StoreTest, ASpliceChangesTheStoredTextAndOnlyTheTextItWasMadeFor) {
  auto rid = load();
  ASSERT_TRUE(call(store, app, "set", {{"rid", rid}, {"key", "notes"}, {"value", "[1,2,3]"}}).ok);
  const Json parts = Json::array({Json::array({0, 1}), "0,", Json::array({1, 6})});
  auto spliced = call(store, app, "splice", {{"rid", rid}, {"key", "notes"}, {"baseLength", 7}, {"parts", parts}});
  ASSERT_TRUE(spliced.ok) << error_of(spliced);
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "notes"}}).value, Json::array({"[0,1,2,3]", true}));
  ASSERT_TRUE(call(store, app, "save", {{"rid", rid}}).ok);
  EXPECT_EQ(Json::parse(read_file(file()))["notes"], "[0,1,2,3]");

  // Made for the text before, for a key without one, or malformed: refused, and the value stays.
  const Json refused[] = {
      {{"rid", rid}, {"key", "notes"}, {"baseLength", 7}, {"parts", parts}},
      {{"rid", rid}, {"key", "none"}, {"baseLength", 0}, {"parts", Json::array({"x"})}},
      {{"rid", rid}, {"key", "notes"}, {"baseLength", 9}, {"parts", Json::array({Json::array({0, -1})})}},
      {{"rid", rid}, {"key", "notes"}, {"baseLength", 9}},
  };
  for (const auto& args : refused) EXPECT_FALSE(call(store, app, "splice", args).ok) << args.dump();
  EXPECT_EQ(error_of(call(store, app, "splice", refused[0])),
            "Store value notes is not the text the splice was made for");
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "notes"}}).value, Json::array({"[0,1,2,3]", true}));
}

}  // namespace

namespace {

// The one-pass decoding of a store's texts reads every file as the JSON
// parser does, and its escaping writes what the serializer writes.
TEST(StoreText, DecodesAndEscapesAsTheJsonParserAndSerializerDo) {
  const std::string tokens[] = {
      R"("")",
      R"("plain")",
      R"("{\"state\":{\"notes\":[]},\"version\":0}")",
      R"("\\ \/ \b \f \n \r \t \u0000 \u001f \u00e9 \u20AC")",
      R"("\ud83d\ude00 and é and 😀")",
      "\"\x7f raw delete\"",
      R"("\ud83d alone")",
      R"("\ude00 alone")",
      R"("\ud83d\u0041")",
      R"("\x")",
      R"("\u12G4")",
      R"("\u12")",
      "\"a raw\ttab\"",
      "\"\xC0\xAF overlong\"",
      "\"\xED\xA0\x80 surrogate\"",
      "\"\xF4\x90\x80\x80 past U+10FFFF\"",
      "\"\xE2\x82 cut short\"",
      R"("quote " inside")",
      R"("ends in a backslash\")",
  };
  for (const auto& token : tokens) {
    auto parsed = fw::parse_json(token);
    auto decoded = fw::decode_json_string(token);
    ASSERT_EQ(decoded.has_value(), parsed.ok() && parsed.value().is_string()) << token;
    if (!decoded) continue;
    EXPECT_EQ(*decoded, parsed.value().get<std::string>()) << token;
    std::string escaped = "\"";
    fw::escape_json_chars(*decoded, escaped);
    EXPECT_EQ(escaped + "\"", Json(*decoded).dump()) << token;
  }
}

TEST(StoreText, ReadsAStoreObjectAsTheJsonParserDoes) {
  const std::string files[] = {
      R"({})",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB\xBF{\"a\":\"1\"}",
      R"( { "a" : "x\"y" , "b" : {"n":[1,2,{"c":null}]}, "c": -1.5e3, "d": true } )",
      R"({"a":"first","b":1,"a":"second"})",
      R"({"a":"1",})",
      R"({"a":"1"} trailing)",
      R"({"a":tru})",
      R"({"a" "1"})",
      R"(["a","1"])",
      R"("text")",
      "",
  };
  for (const auto& text : files) {
    auto parsed = fw::parse_json(text);
    auto members = fw::parse_store_object(text);
    const bool object = parsed.ok() && parsed.value().is_object();
    ASSERT_EQ(members.ok(), object) << text;
    if (!object) continue;
    Json rebuilt = Json::object();
    for (auto& [k, v] : members.value()) rebuilt[k] = v;
    EXPECT_EQ(rebuilt.dump(), parsed.value().dump()) << text;
  }
  EXPECT_EQ(fw::parse_store_object(R"(["a"])").error(), "not a JSON object");
}

}  // namespace

namespace {

// UTF-8 to UTF-16 and back, by glib, to check the pieces against.
std::u16string utf16_of(const std::string& text) {
  glong units = 0;
  gunichar2* converted = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &units, nullptr);
  EXPECT_NE(converted, nullptr);
  std::u16string out(reinterpret_cast<const char16_t*>(converted), converted ? static_cast<std::size_t>(units) : 0);
  g_free(converted);
  return out;
}

std::string utf8_of(const std::u16string& text) {
  glong bytes = 0;
  gchar* converted = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()),
                                     nullptr, &bytes, nullptr);
  EXPECT_NE(converted, nullptr);
  std::string out(converted ? converted : "", converted ? static_cast<std::size_t>(bytes) : 0);
  g_free(converted);
  return out;
}

// A page's Notes as one text, as a store of image Notes holds it: long data
// URLs (left in the file), long runs of other scripts, quotes and newlines.
std::string notes_text() {
  std::mt19937 rng(11);
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = R"({"state":{"notes":[)";
  for (int i = 0; i < 6; ++i) {
    text += R"({"id":"n)" + std::to_string(i) + R"(","content":"data:image/png;base64,)";
    for (int k = 0; k < 200000; ++k) text += b64[rng() % b64.size()];
    text += R"("},{"content":"line one\nline \"two\" \u00e9",)";
    text += R"("title":")";
    for (int k = 0; k < 30000; ++k) text += "\u00e9\U0001F600\u4e2d";  // é, 😀 (two units), 中
    text += R"("},)";
  }
  text += R"({"content":"tail"}]},"version":3})";
  return text;
}

// Where a cut may fall: not between the two halves of a surrogate pair.
std::size_t on_a_character(const std::u16string& text, std::size_t at) {
  return at > 0 && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF ? at - 1 : at;
}

bool holds_a_deleted(const fs::path& file) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == file.string() + " (deleted)") return true;
  }
  return false;
}

// A large text read from the file is held in pieces, most of them left in
// the file; spliced and saved, it is the text and the file a text held whole
// gives, and once saved the old file is let go.
TEST_F(StoreTest, ALargeTextHeldInPiecesSplicesAndSavesAsATextHeldWhole) {
  std::string expected = notes_text();
  ASSERT_GE(expected.size(), fw::kTextBufferBytes);
  write_text(file(), Json({{"small", "x"}, {"notes", expected}, {"after", 1}}).dump());
  auto rid = load();
  const auto in_file = [&] {
    std::uint64_t bytes = 0;
    for (const auto& piece : store.find(app, "app-store.json")->find_text("notes")->pieces())
      if (piece.source->in_file()) bytes += piece.length;
    return bytes;
  };
  EXPECT_GT(in_file(), expected.size() / 2);
  std::mt19937 rng(5);
  for (int round = 0; round < 4; ++round) {
    const std::u16string units = utf16_of(expected);
    std::vector<std::size_t> cuts;
    for (int k = 0; k < 4; ++k) cuts.push_back(on_a_character(units, rng() % (units.size() + 1)));
    std::sort(cuts.begin(), cuts.end());
    const std::string added = "\u2713 a new \"Note\"\n";
    // A later range first, the text, then two ranges from before it.
    const Json parts = Json::array({Json::array({cuts[2], cuts[3] - cuts[2]}), added, Json::array({0, cuts[0]}),
                                    Json::array({cuts[1], units.size() - cuts[1]})});
    expected = utf8_of(units.substr(cuts[2], cuts[3] - cuts[2])) + added + utf8_of(units.substr(0, cuts[0])) +
               utf8_of(units.substr(cuts[1]));
    auto spliced =
        call(store, app, "splice", {{"rid", rid}, {"key", "notes"}, {"baseLength", units.size()}, {"parts", parts}});
    ASSERT_TRUE(spliced.ok) << error_of(spliced) << " round " << round;
    ASSERT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "notes"}}).value, Json::array({expected, true}));
    ASSERT_TRUE(call(store, app, "save", {{"rid", rid}}).ok);
    ASSERT_EQ(read_file(file()), Json({{"small", "x"}, {"notes", expected}, {"after", 1}}).dump()) << round;
    EXPECT_FALSE(holds_a_deleted(file())) << round;
    EXPECT_GT(in_file(), expected.size() / 2) << round;
  }
  // An edge between the halves of a pair is no edge of the text.
  const std::u16string units = utf16_of(expected);
  const std::size_t pair = units.find(u"\U0001F600");
  ASSERT_NE(pair, std::u16string::npos);
  EXPECT_FALSE(call(store, app, "splice",
                    {{"rid", rid},
                     {"key", "notes"},
                     {"baseLength", units.size()},
                     {"parts", Json::array({Json::array({0, pair + 1})})}})
                   .ok);

  // Read again, by another store, it is the same text.
  fw::KeyValueStore reopened(file(), Json::object());
  ASSERT_TRUE(reopened.reload());
  EXPECT_EQ(reopened.get("notes"), Json(expected));
  EXPECT_EQ(reopened.snapshot().dump(), Json({{"small", "x"}, {"notes", expected}, {"after", 1}}).dump());
  // A writer that takes bytes only gets the pieces in the file read for it.
  std::string taken;
  reopened.set_writer([&](const fs::path&, const fw::ContentsWriter& contents) {
    return contents([&](std::string_view piece) {
      taken += piece;
      return fw::ok_status();
    });
  });
  ASSERT_TRUE(reopened.save());
  EXPECT_EQ(taken, read_file(file()));
}

// What other programs do to a store file while the app holds it. The app
// holds a large text read from it; the page then adds to the text and the
// app saves, or the page is gone and only the exit saves. Either way what the
// app holds lands whole, and the file reads.
TEST_F(StoreTest, WhatAnotherProgramDoesToTheFileNeverCostsWhatTheAppHolds) {
  const std::string notes = std::string(3 * fw::kTextBufferBytes, 'n') + "\u00e9";
  const std::string original = Json({{"notes", notes}, {"setting", 1}}).dump();
  const auto put_back_times = [](const fs::path& p, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"touch", [](const fs::path& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }},
      {"36 bytes written in place, the time put back",
       [&](const fs::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(fw::kTextBufferBytes);
         f << std::string(36, 'X');
         f.close();
         put_back_times(p, st);
       }},
      {"a restore copied over it",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << R"({"notes":"from the backup"})";
       }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"replaced by a rename",
       [](const fs::path& p) {
         write_text(p.string() + ".new", R"({"other":true})");
         fs::rename(p.string() + ".new", p);
       }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const bool page_gone : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (page_gone ? ", then only the exit saves" : ", then the page saves"));
      fw::testing::FakeApp app{fw::testing::Tasks::Threads};
      fw::StoreComponent component;
      const fs::path path = app.data_dir() / "app-store.json";
      write_text(path, original);
      auto loaded = call(component, app, "load", {{"path", "app-store.json"}});
      ASSERT_TRUE(loaded.ok) << error_of(loaded);
      const auto rid = loaded.value.get<std::uint64_t>();
      c.change(path);

      // A new Note spliced in at the start, as the page sends it.
      const std::uint64_t units = notes.size() - 1;
      auto spliced = call(component, app, "splice",
                          {{"rid", rid},
                           {"key", "notes"},
                           {"baseLength", units},
                           {"parts", Json::array({"new Note ", Json::array({0, units})})}});
      ASSERT_TRUE(spliced.ok) << error_of(spliced);
      ASSERT_TRUE(call(component, app, "set", {{"rid", rid}, {"key", "setting"}, {"value", 2}}).ok);
      const Json held = {{"notes", "new Note " + notes}, {"setting", 2}};
      if (page_gone) {
        fw::RunEvent exit{fw::RunEvent::Kind::Exit};
        component.on_run_event(app, exit);
        EXPECT_EQ(exit.code, 0);
      } else {
        auto saved = call(component, app, "save", {{"rid", rid}});
        ASSERT_TRUE(saved.ok) << error_of(saved);
        EXPECT_EQ(call(component, app, "get", {{"rid", rid}, {"key", "notes"}}).value,
                  Json::array({held["notes"], true}));
      }
      auto file = fw::parse_json(read_file(path));
      ASSERT_TRUE(file.ok()) << "the file reads";
      EXPECT_EQ(file.value(), held);
      EXPECT_TRUE(fw::kept_aside_copies(app, path).empty());
    }
  }
}

// Where no private copy can be made, the texts are read from the file
// itself: a change of it (even one that puts size and time back) refuses a
// splice and fails a save with the kind the page answers with a whole text.
TEST(StoreText, AFileSourceChangedUnderItIsRefusedWithItsKind) {
  const auto dir = fw::testing::make_temp_dir();
  const std::string text(2 * fw::kTextBufferBytes, 'a');
  write_text(dir / "s.json", text);
  auto source = fw::TextSource::file(::open((dir / "s.json").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  fw::TextRope rope;
  ASSERT_TRUE(rope.append({source, 0, text.size(), text.size(), true}));
  ASSERT_TRUE(fw::splice_rope(rope, text.size(), {{0, 1, std::nullopt}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "s.json").c_str(), &st), 0);
  {
    std::fstream f(dir / "s.json", std::ios::in | std::ios::out | std::ios::binary);
    f << 'b';
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "s.json").c_str(), times, 0), 0);
  EXPECT_FALSE(fw::splice_rope(rope, text.size(), {{0, 1, std::nullopt}})) << "a range only, no byte read";
  std::string out(4, '\0');
  EXPECT_EQ(source->read(0, 4, out.data()).kind(), "source-changed");
  EXPECT_EQ(rope.flatten().kind(), "source-changed");
  fs::remove_all(dir);
}

// A store file cut short and written again while the app reads it at start
// (the settings read, the load) or at a reload: each read fails or reads a
// whole file, and the process never faults.
TEST(StoreText, AFileCutShortWhileItIsReadNeverFaults) {
  const auto dir = fw::testing::make_temp_dir();
  const fs::path path = dir / "app-store.json";
  const std::string whole =
      Json({{"settings-store", "s"}, {"notes", std::string(4 * fw::kTextBufferBytes, 'n')}}).dump();
  write_text(path, whole);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      ::truncate(path.c_str(), 4096);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
    }
  });
  fw::KeyValueStore kv(path, Json::object());
  int read_whole = 0;
  for (int round = 0; round < 60; ++round) {
    if (kv.reload()) {
      ++read_whole;
      if (kv.has("notes")) EXPECT_EQ(kv.get("notes"), Json(std::string(4 * fw::kTextBufferBytes, 'n')));
    }
    auto settings = fw::read_top_level_strings(path, {"settings-store"}, fw::kMaxStoreBytes);
    if (settings && settings.value()) EXPECT_LE(settings.value()->size(), 1u);
  }
  done = true;
  other.join();
  RecordProperty("whole reads", read_whole);
  fs::remove_all(dir);
}

// The web process is handed a descriptor of the app's private copy, never of
// the user's file: reopened for writing through /proc, it reaches only the
// copy, and the app then tells the page the text it read may be wrong.
class HandingOverApp : public fw::testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  void send_buffer_parts(const std::string&, std::function<std::optional<std::vector<fw::BufferPart>>()> make,
                         std::function<void(std::optional<std::uint64_t>)> done) override {
    auto parts = make();
    ASSERT_TRUE(parts);
    for (const auto& part : *parts) {
      const int rw = ::open(("/proc/self/fd/" + std::to_string(part.fd)).c_str(), O_RDWR | O_CLOEXEC);
      if (rw >= 0) {
        EXPECT_EQ(::pwrite(rw, "XXXX", 4, static_cast<off_t>(part.offset)), 4);
        ::close(rw);
      }
      ::close(part.fd);
    }
    done(7);
  }
};

TEST(StoreHandOver, AWebProcessReopeningItsDescriptorCannotChangeTheUsersFile) {
  HandingOverApp app{fw::testing::Tasks::Threads};
  fw::StoreComponent component;
  const fs::path path = app.data_dir() / "app-store.json";
  const std::string original = Json({{"notes", std::string(2 * fw::kTextBufferBytes, 'n')}}).dump();
  write_text(path, original);
  auto loaded = call(component, app, "load", {{"path", "app-store.json"}});
  ASSERT_TRUE(loaded.ok) << error_of(loaded);
  auto got = call(component, app, "get", {{"rid", loaded.value}, {"key", "notes"}});
  EXPECT_EQ(kind_of(got), "source-changed") << got.value.dump().substr(0, 80);
  EXPECT_TRUE(read_file(path) == original) << "the user's file unchanged";
}

}  // namespace

namespace {

// A large text read in pieces reads as the JSON parser reads it, or fails
// where the parser fails: escapes and malformed bytes at the edges of the
// long runs left in the file.
TEST(StoreText, ALargeTextInPiecesReadsAsTheJsonParserDoes) {
  const std::string run(600000, 'x');
  const std::string bodies[] = {
      run + R"(\"quoted\")" + run + R"(\n)" + run,
      R"(\u00e9)" + run + R"(\ud83d\ude00)" + run + R"(\\)",
      R"(\\)" + run + "\xC3\xA9" + run + "\xF0\x9F\x98\x80",
      run + R"(\ud83d)" + run,     // a first half alone, then a run
      run + "\x01" + run,          // a raw control character inside a run
      run + "\xC3" + run,          // a character cut short inside a run
      run + "\xED\xA0\x80" + run,  // a surrogate written as UTF-8
      run + R"(\u12)" + run,       // an escape cut short
      run + R"(\)",                // ends in a backslash: no closing quote
  };
  const auto dir = fw::testing::make_temp_dir();
  for (const auto& body : bodies) {
    const std::string text = "{\"k\":\"" + body + "\",\"n\":1}";
    write_text(dir / "s.json", text);
    fw::KeyValueStore kv(dir / "s.json", Json::object());
    const auto read = kv.reload();
    const auto parsed = fw::parse_json(text);
    ASSERT_EQ(static_cast<bool>(read), parsed.ok()) << body.substr(body.size() / 2 - 20, 40);
    if (!parsed.ok()) continue;
    EXPECT_TRUE(kv.find_text("k")) << "held in pieces";
    EXPECT_EQ(kv.snapshot(), parsed.value());
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A save moves a large text set in memory to a private file; a splice made
// meanwhile for the text as it was still applies, since the text is the same.
TEST(StoreSplice, ASpliceMadeWhileASaveMovedTheTextStillApplies) {
  const auto dir = fw::testing::make_temp_dir();
  const std::string text(2 * fw::kTextBufferBytes, 'a');
  fw::KeyValueStore kv(dir / "s.json", Json::object());
  kv.set("k", text);
  auto base = kv.find_text("k");
  ASSERT_TRUE(base);
  ASSERT_TRUE(kv.save());
  ASSERT_NE(kv.find_text("k"), base) << "the pieces now lie in a file";
  EXPECT_TRUE(kv.find_text("k")->pieces().front().source->in_file());
  auto next = fw::splice_rope(*base, text.size(), {{0, 0, std::string("b")}, {0, text.size(), std::nullopt}});
  ASSERT_TRUE(next);
  EXPECT_TRUE(kv.replace_text("k", base.get(), std::move(*next)));
  EXPECT_EQ(kv.get("k"), Json("b" + text));
  // Once changed, a splice made for the text before is refused.
  auto stale = fw::splice_rope(*base, text.size(), {{0, 1, std::nullopt}});
  ASSERT_TRUE(stale);
  EXPECT_FALSE(kv.replace_text("k", base.get(), std::move(*stale)));
  fs::remove_all(dir);
}

}  // namespace
