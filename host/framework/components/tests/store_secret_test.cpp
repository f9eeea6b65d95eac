/*
 * Tests how chosen values of a JSON store are sealed on disk with a key kept in a secret service.
 * The tests climb in layers: the seal and open functions, a KeyValueStore with a StoreCipher, then
 * the StoreComponent commands. FakeSecrets takes the place of the service and is shared between
 * stores, so opening another store on the same file with the same secrets acts as a restart. Its
 * mode and counters let a test cut the service off and see whether a key was looked up or made.
 */
#include "framework/components/store_secret.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "framework/components/log.h"
#include "framework/components/store.h"
#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace fs = std::filesystem;
using fw::Json;
using fw::testing::call;
using fw::testing::error_of;
using fw::testing::LogCapture;
using fw::testing::read_file;

namespace {

// Both tokens contain "secret-1", so one search for that text shows whether either of them leaked
// to the file or the log.
constexpr const char* kSession = R"({"access_token":"at-secret-1","refresh_token":"rt-secret-1"})";

fw::SealKey key_of(unsigned char fill) {
  fw::SealKey k;
  k.fill(fill);
  return k;
}

// An in-memory secret service whose failures follow `mode`, which a test may change while a store
// is using it. Missing and Locked fail the lookup only: store() would still succeed, so a key
// wrongly made after a failed lookup shows up in `stores`. StoreRefused lets the lookup through
// and fails the write. Both counters include failed attempts.
class FakeSecrets : public fw::SecretService {
 public:
  enum class Mode { Works, Missing, Locked, StoreRefused };
  explicit FakeSecrets(Mode mode = Mode::Works) : mode(mode) {}

  fw::Result<std::optional<std::string>> lookup() override {
    using R = fw::Result<std::optional<std::string>>;
    ++lookups;
    if (mode == Mode::Missing) return R::fail("org.freedesktop.secrets not provided");
    if (mode == Mode::Locked) return R::fail("the stored key is locked");
    // An empty optional is a successful answer: there is no key yet, and one may be made. A failed
    // lookup leaves that open, so no key may be made after it.
    return R(secret);
  }
  fw::Status store(const std::string& s) override {
    ++stores;
    if (mode == Mode::StoreRefused) return std::string("collection is locked");
    secret = s;
    return fw::ok_status();
  }

  Mode mode;
  std::optional<std::string> secret;
  int lookups = 0;
  int stores = 0;
};

TEST(SealedText, RoundTripsWithAFreshNonceAndRefusesAnythingAltered) {
  const auto key = key_of(7);
  const std::string a = fw::seal_text(key, "session-token", kSession);
  const std::string b = fw::seal_text(key, "session-token", kSession);
  EXPECT_NE(a, b);  // a fresh nonce per write
  EXPECT_TRUE(fw::is_sealed_text(a));
  EXPECT_EQ(a.find("at-secret-1"), std::string::npos);
  EXPECT_EQ(fw::open_sealed_text(key, "session-token", a), kSession);
  // Empty text opens to an empty string, which is distinct from the nullopt of a refusal.
  EXPECT_EQ(fw::open_sealed_text(key, "session-token", fw::seal_text(key, "session-token", "")), "");

  std::string flipped = a;
  // Swaps one character of the encoded body for another valid one, so decoding still works and it
  // is the authentication that has to refuse.
  char& c = flipped[fw::kSealedMarker.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  // Each row departs from the successful call above in its key, context or text. The context is
  // bound into the seal, so a value copied under another name does not open. "AAAA" decodes to
  // three bytes, too few for a nonce and a tag.
  const struct {
    const char* name;
    fw::SealKey key;
    std::string context;
    std::string text;
  } refused[] = {
      {"tampered byte", key, "session-token", flipped},
      {"wrong key", key_of(8), "session-token", a},
      {"moved to another key", key, "session-token-2", a},
      {"truncated", key, "session-token", a.substr(0, a.size() - 8)},
      {"shorter than nonce and tag", key, "session-token", std::string(fw::kSealedMarker) + "AAAA"},
      {"not base64", key, "session-token", std::string(fw::kSealedMarker) + "!!!!"},
      {"no marker", key, "session-token", kSession},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(fw::open_sealed_text(r.key, r.context, r.text), std::nullopt) << r.name;
  }
}

class SealedStoreTest : public ::testing::Test {
 protected:
  // Has to stay declared before `dir` and `file`, which are initialised from it in declaration
  // order.
  fw::testing::TempDir temp;
  fs::path dir = temp.path();
  fs::path file = dir / "store.json";

  // Works on the same file at each call, so a later store reads what an earlier one saved; reload
  // has to succeed for an absent file too. "session-token" also covers longer names that begin
  // with it, such as "session-token-b". `retry` is how long a failed lookup stands before the
  // service is asked again.
  std::unique_ptr<fw::KeyValueStore> open(const std::shared_ptr<FakeSecrets>& secrets,
                                          std::chrono::steady_clock::duration retry = fw::kSecretRetryInterval) {
    auto store = std::make_unique<fw::KeyValueStore>(
        file, Json::object(), false, std::make_shared<fw::StoreCipher>("session-token", secrets, retry));
    EXPECT_TRUE(store->reload());
    return store;
  }
  Json on_disk() const { return Json::parse(read_file(file)); }
};

TEST_F(SealedStoreTest, CoveredKeysAreSealedOnDiskAndReadBackAfterARestart) {
  auto secrets = std::make_shared<FakeSecrets>();
  auto store = open(secrets);
  store->set("session-token", kSession);
  store->set("session-token-code-verifier", "verifier-1");
  // This name does not begin with the covered one, so its value stays readable on disk.
  store->set("settings", "{}");
  ASSERT_TRUE(store->save());

  const Json disk = on_disk();
  EXPECT_EQ(disk["settings"], "{}");
  for (const char* key : {"session-token", "session-token-code-verifier"}) {
    ASSERT_TRUE(disk.contains(key)) << key;  // the name stays readable
    EXPECT_TRUE(fw::is_sealed_text(disk[key].get<std::string>())) << key;
  }
  EXPECT_EQ(read_file(file).find("secret-1"), std::string::npos);
  EXPECT_EQ(read_file(file).find("verifier-1"), std::string::npos);
  EXPECT_EQ(secrets->stores, 1);  // one key, created on first use

  auto again = open(secrets);
  EXPECT_EQ(again->get("session-token"), Json(kSession));
  EXPECT_EQ(again->get("session-token-code-verifier"), Json("verifier-1"));
}

TEST_F(SealedStoreTest, APlainValueFromBeforeSealingReadsAndIsSealedByTheNextSave) {
  fs::create_directories(dir);
  // Written around the store, so the value lies on disk unsealed.
  std::ofstream(file) << Json({{"session-token", kSession}}).dump();
  auto secrets = std::make_shared<FakeSecrets>();
  auto store = open(secrets);
  EXPECT_EQ(store->get("session-token"), Json(kSession));
  // Sealing it is a change of its own: the page's save with nothing else changed seals it too.
  ASSERT_TRUE(store->save_unless_saved());
  EXPECT_TRUE(fw::is_sealed_text(on_disk()["session-token"].get<std::string>()));
  EXPECT_EQ(open(secrets)->get("session-token"), Json(kSession));
}

// Neither case gets a usable key, and the file holds no sealed value yet, so saving goes on in
// plain text and succeeds. With a sealed value in the file and a failing lookup, a covered value
// is held back instead, as a later test shows.
TEST_F(SealedStoreTest, WithoutASecretServiceValuesStayAsTheyAreAndOneWarningNamesNoValue) {
  const struct {
    const char* name;
    FakeSecrets::Mode mode;
  } cases[] = {{"service missing", FakeSecrets::Mode::Missing},
               {"key cannot be stored", FakeSecrets::Mode::StoreRefused}};
  for (const auto& c : cases) {
    // A fresh capture for each case, so one case's warning cannot satisfy the next.
    LogCapture log;
    auto secrets = std::make_shared<FakeSecrets>(c.mode);
    auto store = open(secrets);
    store->set("session-token", kSession);
    ASSERT_TRUE(store->save()) << c.name;
    store->set("session-token", "second");
    ASSERT_TRUE(store->save()) << c.name;
    EXPECT_EQ(on_disk()["session-token"], "second") << c.name;
    EXPECT_EQ(secrets->lookups, 1) << c.name;  // not asked again before the retry interval
    EXPECT_NE(log.text().find("are not sealed for now"), std::string::npos) << c.name;
    EXPECT_EQ(log.text().find("secret-1"), std::string::npos) << c.name;
    fs::remove(file);
  }
}

TEST_F(SealedStoreTest, AValueThatDoesNotOpenReadsAsAbsentAndIsKeptUntilTheKeyIsWritten) {
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto store = open(secrets);
    store->set("session-token", kSession);
    store->set("session-token-b", "b");
    ASSERT_TRUE(store->save());
  }
  Json disk = on_disk();
  std::string tampered = disk["session-token"];
  // The new character is valid as well, so the text still looks sealed but no longer opens.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  disk["session-token"] = tampered;
  std::ofstream(file) << disk.dump();

  // In the first row the key is right, so only the altered value fails. The second row's service
  // is new and holds no key, and the third cannot be asked, so both values stay unopened there.
  const struct {
    const char* name;
    std::shared_ptr<FakeSecrets> secrets;
    std::vector<std::string> unopened;
  } cases[] = {
      {"tampered value", secrets, {"session-token"}},
      {"another key in the keyring", std::make_shared<FakeSecrets>(), {"session-token", "session-token-b"}},
      {"no secret service this time",
       std::make_shared<FakeSecrets>(FakeSecrets::Mode::Missing),
       {"session-token", "session-token-b"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Taken before the store is opened, because the shared `secrets` has already counted the key
    // made above.
    const int stores_before = c.secrets->stores;
    auto store = open(c.secrets);
    EXPECT_EQ(store->get("session-token"), std::nullopt) << c.name;
    EXPECT_FALSE(store->has("session-token")) << c.name;
    EXPECT_EQ(store->unopened_keys(), c.unopened) << c.name;
    EXPECT_EQ(c.secrets->stores, stores_before) << c.name << ": a key was made over the one that sealed the file";
    EXPECT_EQ(log.text().find("secret-1"), std::string::npos) << c.name;
    // Saving something else leaves the sealed texts as they were.
    store->set("other", "x");
    ASSERT_TRUE(store->save()) << c.name;
    // Sealing again would use a fresh nonce and give other text, so equality shows that the old
    // text was carried over as it was.
    EXPECT_EQ(on_disk()["session-token"], tampered) << c.name;
  }
  EXPECT_EQ(open(secrets)->get("session-token-b"), Json("b"));

  // Setting the key replaces the text that could not be opened, which ends its protection from
  // being overwritten.
  auto store = open(secrets);
  store->set("session-token", "fresh");
  ASSERT_TRUE(store->save());
  EXPECT_EQ(open(secrets)->get("session-token"), Json("fresh"));
}

// A keyring that is locked, slow or not yet started at login: the session
// opens once it answers, and nothing sealed goes to the file in the clear
// meanwhile; a save that had to hold a value back says so.
TEST_F(SealedStoreTest, AFailedLookupIsRetriedAndNoTokenIsWrittenInTheClearMeanwhile) {
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto store = open(secrets);
    store->set("session-token", kSession);
    ASSERT_TRUE(store->save());
  }
  const Json sealed = on_disk()["session-token"];
  // `secrets->secret` is an optional, filled by the save above.
  const std::string kept_key = *secrets->secret;

  for (auto mode : {FakeSecrets::Mode::Missing, FakeSecrets::Mode::Locked}) {
    SCOPED_TRACE(mode == FakeSecrets::Mode::Missing ? "lookup fails" : "the key is locked");
    secrets->mode = mode;
    // With a zero interval each use asks the service again, so the return to Works below is
    // noticed without waiting.
    auto store = open(secrets, std::chrono::seconds(0));
    EXPECT_FALSE(store->has("session-token"));
    store->set("session-token-code-verifier", "verifier-in-the-clear");
    store->set("notes", "saved all the same");
    // The save writes what it can and then fails, naming the value it held back, so a failed
    // result does not mean that the file is unchanged.
    auto held = store->save();
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().find("session-token-code-verifier not saved"), std::string::npos) << held.error();
    EXPECT_EQ(on_disk()["notes"], "saved all the same");
    EXPECT_EQ(on_disk()["session-token"], sealed);
    EXPECT_EQ(read_file(file).find("verifier-in-the-clear"), std::string::npos);
    EXPECT_EQ(secrets->stores, 1) << "the key that sealed the file was replaced";
    // A save for other keys is not failed by it; one for that key, or for all, is.
    EXPECT_TRUE(store->save(std::vector<std::string>{"notes"}));
    // The list decides which held-back values count as a failure: "notes" alone succeeds, while
    // naming the verifier fails.
    EXPECT_FALSE(store->save(std::vector<std::string>{"session-token-code-verifier"}));

    // The keyring answers again: the next save opens the session and seals the rest.
    secrets->mode = FakeSecrets::Mode::Works;
    // Puts the original key back in case a lookup failure had led to a new one, which the check on
    // `stores` would have reported.
    secrets->secret = kept_key;
    store->set("other", "x");
    ASSERT_TRUE(store->save());
    // The same store object now opens the session, with no reload in between.
    EXPECT_EQ(store->get("session-token"), Json(kSession));
    EXPECT_EQ(read_file(file).find("verifier-in-the-clear"), std::string::npos);
    EXPECT_EQ(open(secrets)->get("session-token-code-verifier"), Json("verifier-in-the-clear"));
    // Leaves just the sealed session in the file, so the second mode starts from the same state as
    // the first.
    std::ofstream(file) << Json({{"session-token", sealed}}).dump();
  }
}

// The keyring lost its key (a login keyring made anew): what that key sealed
// can never open again, so a sign-in is sealed with a new key, although other
// old sealed values remain; those stay in the file as they were.
TEST_F(SealedStoreTest, AfterTheKeyringLostItsKeyASignInIsSealedWithANewOne) {
  auto secrets = std::make_shared<FakeSecrets>();
  {
    auto store = open(secrets);
    store->set("session-token", kSession);
    store->set("session-token-code-verifier", "verifier-1");
    ASSERT_TRUE(store->save());
  }
  const Json old_verifier = on_disk()["session-token-code-verifier"];
  // From here the lookup succeeds but finds no key. That differs from a failed lookup: the old key
  // is known to be gone, so making a new one costs nothing that could still be opened.
  secrets->secret.reset();

  auto store = open(secrets);
  EXPECT_EQ(store->unopened_keys(), (std::vector<std::string>{"session-token", "session-token-code-verifier"}));
  EXPECT_EQ(secrets->stores, 1) << "reading made a key";
  store->set("session-token", "signed in again");
  ASSERT_TRUE(store->save());
  // One key from the first save and one for the new sign-in.
  EXPECT_EQ(secrets->stores, 2);
  EXPECT_EQ(read_file(file).find("signed in again"), std::string::npos);
  EXPECT_EQ(on_disk()["session-token-code-verifier"], old_verifier);
  auto again = open(secrets);
  EXPECT_EQ(again->get("session-token"), Json("signed in again"));
  // Sealed with the lost key, this value stays unopened although a key exists again.
  EXPECT_EQ(again->unopened_keys(), (std::vector<std::string>{"session-token-code-verifier"}));
}

TEST(SealedStoreComponent, TheOptionsSealThroughTheCommands) {
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  auto secrets = std::make_shared<FakeSecrets>();
  fw::StoreComponent store(fw::StoreOptions{"session-token", secrets});
  auto loaded = call(store, app, "load", {{"path", "app-store.json"}});
  ASSERT_TRUE(loaded.ok) << error_of(loaded);
  // The id that load returns names this store in the commands that follow.
  const Json rid = loaded.value;
  EXPECT_TRUE(call(store, app, "set", {{"rid", rid}, {"key", "session-token"}, {"value", kSession}}).ok);
  auto saved = call(store, app, "save", {{"rid", rid}});
  ASSERT_TRUE(saved.ok) << error_of(saved);
  // get answers with the value and a flag telling whether the key is present.
  EXPECT_EQ(call(store, app, "get", {{"rid", rid}, {"key", "session-token"}}).value, Json::array({kSession, true}));
  const std::string disk = read_file(app.data_dir() / "app-store.json");
  EXPECT_NE(disk.find("session-token"), std::string::npos);
  EXPECT_EQ(disk.find("secret-1"), std::string::npos);

  // With the keyring gone, the page's save of a sealed value fails; a save
  // for other keys does not.
  secrets->mode = FakeSecrets::Mode::Missing;
  // A new component has to ask the service itself, whereas the first one had already obtained the
  // key.
  fw::StoreComponent later(fw::StoreOptions{"session-token", secrets});
  const Json rid2 = call(later, app, "load", {{"path", "app-store.json"}}).value;
  call(later, app, "set", {{"rid", rid2}, {"key", "session-token"}, {"value", "fresh"}});
  call(later, app, "set", {{"rid", rid2}, {"key", "notes"}, {"value", "[]"}});
  EXPECT_TRUE(call(later, app, "save", {{"rid", rid2}, {"keys", Json::array({"notes"})}}).ok);
  // Without a list the save answers for all keys, so the held-back session makes it fail, although
  // the save for "notes" just succeeded.
  auto held = call(later, app, "save", {{"rid", rid2}});
  ASSERT_FALSE(held.ok);
  EXPECT_NE(error_of(held).find("session-token not saved"), std::string::npos) << error_of(held);
  EXPECT_FALSE(call(later, app, "save", {{"rid", rid2}, {"keys", "notes"}}).ok) << "keys must be a list";
}

}  // namespace
