#include "framework/components/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "framework/testing/component_call.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"
#include "update_server.h"

namespace fs = std::filesystem;
using fw::Json;
using fw::testing::call;
using fw::testing::read_file;
using fw::testing::error_of;

namespace {

std::string fixture(const std::string& name) { return read_file(fs::path(FWC_TESTDATA) / name); }

TEST(SemVer, ParsesAndOrdersByPrecedence) {
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "a.b.c", "",
                          "1.2.3+", "1.2.-3"}) {
    EXPECT_FALSE(fw::SemVer::parse(bad)) << bad;
  }
  auto v = fw::SemVer::parse("v1.20.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));

  const char* ascending[] = {"0.4.2",          "0.4.10",         "0.5.0",         "1.0.0-alpha",
                             "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                             "1.0.0-beta.11",  "1.0.0-rc.1",     "1.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = fw::SemVer::parse(ascending[i]), b = fw::SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(fw::compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(fw::compare(*b, *a), 0);
  }
  EXPECT_EQ(fw::compare(*fw::SemVer::parse("1.0.0+a"), *fw::SemVer::parse("1.0.0+b")), 0);
}

TEST(Minisign, VerifiesSignaturesOfTheReferenceTool) {
  const std::string pub = fixture("pub.key"), data = fixture("package.bin");
  auto key = fw::parse_minisign_public_key(pub);
  ASSERT_TRUE(key) << key.error();
  // The key as an application setting: the key file's text in base64.
  auto same = fw::parse_minisign_public_key(standin::base64(pub));
  ASSERT_TRUE(same);
  EXPECT_EQ(same.value().key, key.value().key);

  auto hashed = fw::verify_minisign(key.value(), fixture("package.bin.minisig"), data);
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_EQ(hashed.value(), "reference fixture");
  auto legacy = fw::verify_minisign(key.value(), standin::base64(fixture("package.bin.legacy.minisig")), data);
  ASSERT_TRUE(legacy) << legacy.error();

  EXPECT_EQ(fw::verify_minisign(key.value(), fixture("package.bin.minisig"), data + "x").error(),
            "update signature does not match the package");
  std::string sig = fixture("package.bin.minisig");
  sig.replace(sig.find("reference fixture"), 9, "REFERENCE");
  EXPECT_EQ(fw::verify_minisign(key.value(), sig, data).error(), "update signature's trusted comment was altered");

  auto other = fw::parse_minisign_public_key(standin::public_key_setting(standin::key_from_seed_hex(standin::kDefaultSeedHex)));
  ASSERT_TRUE(other);
  EXPECT_EQ(fw::verify_minisign(other.value(), fixture("package.bin.minisig"), data).error(),
            "update signature was made with another key");
  EXPECT_FALSE(fw::verify_minisign(key.value(), "not a signature", data));
  EXPECT_FALSE(fw::parse_minisign_public_key("RWQ"));
}

class UpdaterTest : public ::testing::Test {
 protected:
  standin::SigningKey key = standin::key_from_seed_hex(standin::kDefaultSeedHex);
  standin::UpdateServer server{key, standin::Release{.version = "1.3.0"}};
  fs::path dir = fw::testing::make_temp_dir();
  fs::path installed = dir / "App.AppImage";

  void SetUp() override {
    ASSERT_GT(server.start(), 0);
    std::ofstream(installed) << "old build";
    ::chmod(installed.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir); }

  fw::UpdaterOptions options() {
    fw::UpdaterOptions o;
    o.endpoints = {server.manifest_url()};
    o.pubkey = standin::public_key_setting(key);
    o.current_version = "1.2.3";
    o.target = "linux-x86_64";
    o.install_path = installed;
    return o;
  }
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstalls) {
  EXPECT_EQ(standin::public_key_setting(key).size(), 152u);
  fw::Updater updater(options());
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found.value());
  const fw::UpdateInfo& info = *found.value();
  EXPECT_EQ(info.version, "1.3.0");
  EXPECT_EQ(info.current_version, "1.2.3");
  EXPECT_EQ(info.body, "Test release");
  EXPECT_EQ(info.date, "2026-01-01T00:00:00Z");

  auto bytes = updater.download(info);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_FALSE(updater.install(info, bytes.value()));
  EXPECT_EQ(read_file(installed), "test update package\n");
  struct stat st {};
  ::stat(installed.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdaterTest, NoUpdateWhenNotNewer) {
  for (const char* current : {"1.3.0", "1.3.1", "2.0.0-rc.1"}) {
    auto o = options();
    o.current_version = current;
    auto r = fw::Updater(o).check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value()) << current;
  }
  server.set_release({.version = "1.3.0", .no_update = true});
  auto r = fw::Updater(options()).check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value());
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerifyAndInstallsNothing) {
  server.set_release({.version = "1.3.0", .tamper = true});
  fw::Updater updater(options());
  auto info = updater.check();
  ASSERT_TRUE(info && info.value());
  auto bytes = updater.download(*info.value());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Update rejected: update signature does not match the package");

  // Signed by a key other than the configured one.
  server.set_release({.version = "1.3.0"});
  auto o = options();
  o.pubkey = fixture("pub.key");
  auto wrong_key = fw::Updater(o).download(*fw::Updater(o).check().value());
  EXPECT_EQ(wrong_key.error(), "Update rejected: update signature was made with another key");
  EXPECT_EQ(read_file(installed), "old build");
}

TEST_F(UpdaterTest, FailsOverEndpointsAndReportsFailures) {
  standin::UpdateServer closed(key, {});
  int dead_port = closed.start();
  closed.stop();  // nothing listens there now
  auto o = options();
  o.endpoints.insert(o.endpoints.begin(), "http://127.0.0.1:" + std::to_string(dead_port) + "/releases/latest.json");
  auto r = fw::Updater(o).check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value());

  o.endpoints = {o.endpoints.front()};
  auto failed = fw::Updater(o).check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Update check failed: ")) << failed.error();

  server.set_release({.version = "1.3.0", .target = "linux-riscv64"});
  EXPECT_EQ(fw::Updater(options()).check().error(), "Update manifest has no package for linux-x86_64");
}

TEST_F(UpdaterTest, ComponentCommands) {
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  fw::UpdaterComponent component(options());
  component.setup(app);

  auto checked = call(component, app, "check");
  ASSERT_TRUE(checked.ok) << error_of(checked);
  EXPECT_EQ(checked.value["version"], "1.3.0");
  EXPECT_EQ(checked.value["currentVersion"], "1.2.3");
  EXPECT_EQ(checked.value["body"], "Test release");
  EXPECT_EQ(checked.value["date"], "2026-01-01T00:00:00Z");
  auto rid = checked.value["rid"].get<std::uint64_t>();

  EXPECT_EQ(error_of(call(component, app, "install", {{"rid", rid}})), "Update 1.3.0 has not been downloaded");
  EXPECT_EQ(error_of(call(component, app, "download_and_install", {{"rid", rid + 100}})),
            "Update with resource id " + std::to_string(rid + 100) + " not found");
  auto other = app.resources().add(std::make_shared<int>(5));
  EXPECT_FALSE(call(component, app, "download", {{"rid", other}}).ok);

  auto done = call(component, app, "download_and_install", {{"rid", rid}});
  ASSERT_TRUE(done.ok) << error_of(done);
  EXPECT_EQ(done.value, nullptr);
  EXPECT_EQ(read_file(installed), "test update package\n");
}

TEST_F(UpdaterTest, WithoutAnInstallTargetTheVerifiedUpdateIsReported) {
  auto o = options();
  o.install_path.clear();
  ::unsetenv("APPIMAGE");
  fw::Updater updater(o);
  auto info = updater.check();
  ASSERT_TRUE(info && info.value());
  auto bytes = updater.download(*info.value());
  ASSERT_TRUE(bytes);
  auto s = updater.install(*info.value(), bytes.value());
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("was verified but cannot be installed"), std::string::npos) << *s;
}

}  // namespace
