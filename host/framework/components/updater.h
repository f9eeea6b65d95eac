#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/json.h"
#include "framework/result.h"

namespace fw {

// Semantic version: MAJOR.MINOR.PATCH[-pre.release][+build], optional "v".
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
  std::string build;  // ignored in comparisons
  static std::optional<SemVer> parse(std::string_view text);
};
int compare(const SemVer& a, const SemVer& b);  // <0, 0, >0 by precedence

// minisign: Ed25519 signatures, over BLAKE2b-512 of the file ("ED") or over
// the file itself ("Ed"), plus a signature over the trusted comment.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// Accepts the key file's text, that text base64-encoded, or its key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// `signature` is the signature file's text or that text base64-encoded.
// Answers the trusted comment when everything verifies.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data);

// The version a package's signed trusted comment names. The comment is
// tab-separated name:value fields and must hold exactly one "version:" field,
// the manifest's "version" text exactly, e.g.
//   timestamp:1767225600<TAB>file:quillory_1.3.0_linux-x86_64.tar.gz<TAB>version:1.3.0
// (minisign -S -t "<that text>"). Other fields are free.
std::optional<std::string> version_in_trusted_comment(std::string_view comment);
// Its one "file:" field: the package's file name, which must be the last
// segment of the URL it was served from and end in "_<target>.tar.gz", so a
// package signed for another platform (or another file) is refused.
std::optional<std::string> file_in_trusted_comment(std::string_view comment);
// The decoded last path segment of `url`; empty when it has none.
std::string package_file_name(std::string_view url);

// Bounds on the network steps; a transfer that receives no byte for `stall` fails.
struct UpdaterTimeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds manifest{30'000};
  std::chrono::milliseconds download{15 * 60'000};
  std::chrono::seconds stall{60};
};

// How the updater learns who manages the installed copy; seams for tests.
struct InstallProbe {
  // The package owning `path` in the package manager's database; empty:
  // `dpkg -S`.
  std::function<std::optional<std::string>(const std::filesystem::path&)> package_owner;
  // This process may replace the file `path`; empty: its folder is writable.
  std::function<bool(const std::filesystem::path&)> can_replace;
};

// The package that owns `path` by `dpkg -S` (none without dpkg, or when
// dpkg does not answer within kPackageQueryDeadline).
std::optional<std::string> dpkg_package_owner(const std::filesystem::path& path);
constexpr std::chrono::seconds kPackageQueryDeadline{5};

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // manifest URLs (https only), tried in order
  std::string pubkey;                  // minisign public key (see parse_minisign_public_key)
  std::string current_version;         // empty: the app's version
  std::string target;                  // manifest platform key; empty: "linux-<arch>"
  // Executable the update replaces; empty: the one this process was
  // launched as (current_executable).
  std::filesystem::path install_path;
  // Where a package manager puts this program (the build's install prefix):
  // a copy inside it is updated with its package, never by the app.
  std::filesystem::path install_prefix;
  InstallProbe probe;
  UpdaterTimeouts timeouts;
  // Certificates trusted instead of the system's (a test build's loopback
  // stand-in); empty: the system's.
  std::string ca_file;
};

// The package: a gzip-compressed tar holding exactly one regular file, the new
// executable. Answers that file's bytes.
Result<std::string> extract_executable(std::string_view package);

// The manifest the endpoints serve:
//   {"version": "1.2.3", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature>"}}}
struct UpdateInfo {
  std::string version;
  std::string current_version;
  Json date = nullptr;  // pub_date, text or null
  Json body = nullptr;  // notes, text or null
  std::string url;
  std::string signature;
};

// The manifest an endpoint answered with HTTP 200: none when it offers
// nothing newer than `current_version`; fails when it is invalid, has no
// package for `target`, or names a package URL that is not https.
Result<std::optional<UpdateInfo>> read_update_manifest(std::string_view body, const std::string& current_version,
                                                       const std::string& target);

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  const UpdaterOptions& options() const { return options_; }

  // nullopt: no newer version. Blocking (HTTP); call off the main thread.
  Result<std::optional<UpdateInfo>> check() const;
  // The package's bytes, only once its signature verified. Blocking.
  Result<std::string> download(const UpdateInfo& update) const;
  // Replaces the installed executable with the one in the verified package:
  // written beside it, synced, renamed over it. The running process keeps its
  // copy; the new version runs after the next start. On failure the installed
  // file is as it was and nothing of the update is left beside it.
  Status install(const UpdateInfo& update, const std::string& verified_package) const;
  std::filesystem::path install_target() const;
  // Why this copy must be updated the way it was installed (a package owns
  // it, it lies in the install prefix, or it cannot be replaced); none when
  // it updates itself. May run the package manager: off the main thread.
  std::optional<std::string> managed_elsewhere() const;

  static std::string default_target();

  // Ends the transfers under way within about a second and fails every later
  // one: the exit must not wait for a download.
  void cancel() { cancelled_.store(true); }

 private:
  UpdaterOptions options_;
  std::atomic<bool> cancelled_{false};
};

// Component "updater" (rid: an update from check, held by the page):
//   check -> null | {version, currentVersion, date, body, rid}
//            | {unsupported: reason}  (a copy managed elsewhere; nothing fetched)
//   download {rid} -> null     (fetches and verifies)
//   install {rid} -> null      (needs a finished download)
//   download_and_install {rid} -> null
class UpdaterComponent : public Component {
 public:
  explicit UpdaterComponent(UpdaterOptions options);
  std::string name() const override { return "updater"; }
  void setup(App& app) override;
  void on_run_event(App& app, RunEvent& event) override;  // cancels transfers at exit
  const std::shared_ptr<Updater>& updater() const { return updater_; }

 private:
  struct Pending;
  std::shared_ptr<Pending> from_rid(App& app, std::uint64_t rid);
  CommandTable make_commands();
  // The one made at setup; a call before it makes one from the options.
  std::shared_ptr<Updater> current_updater();
  void check(App& app, const InvocationPtr& call);
  void run_update(App& app, const InvocationPtr& call, bool fetch, bool apply);

  UpdaterOptions options_;
  std::shared_ptr<Updater> updater_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Pending>> pending_;
};

}  // namespace fw
