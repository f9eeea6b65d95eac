#pragma once
// A local update server for tests: serves /releases/latest.json and one
// minisign-signed package, signed with a key derived from a seed, over HTTPS
// with a self-signed certificate for 127.0.0.1 made at start.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace standin {

struct SigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// The same seed always gives the same key, so a test build can carry the
// matching public key as a setting.
SigningKey key_from_seed(const std::array<std::uint8_t, 32>& seed);
SigningKey key_from_seed_hex(const std::string& hex);  // 64 hex digits
extern const char* const kDefaultSeedHex;

// The public key file's text, and that text base64-encoded (the form an
// application carries in its settings).
std::string public_key_file(const SigningKey& key);
std::string public_key_setting(const SigningKey& key);

// A signature file's text for `data`; prehashed ("ED") unless `legacy`.
std::string sign(const SigningKey& key, std::string_view data, std::string_view trusted_comment, bool legacy = false);
std::string base64(std::string_view bytes);

// The package format: a gzip-compressed tar holding the one executable.
std::string make_package(std::string_view executable_name, std::string_view executable);
// The package's file name as a release names it: <name>_<version>_<target>.tar.gz.
std::string package_file_name(std::string_view executable_name, std::string_view version, std::string_view target);

enum class Fault {
  none,
  tamper,         // one byte of the served package differs from the signed one
  bad_signature,  // the manifest's signature is over other bytes
  slow,           // half the package, a pause of `slow_pause`, then the rest
  broken,         // the connection closes halfway through the advertised length
};

struct Release {
  std::string version = "99.0.0";
  // The version the signature's trusted comment names; empty: `version`. Set
  // to an older one, it stands in for an old signed package offered as new.
  std::string signed_version;
  // The file the signature's trusted comment names; empty: the served one.
  // Another platform's name stands in for a package offered for the wrong one.
  std::string signed_file;
  Fault fault = Fault::none;
  bool no_update = false;  // answer the manifest with 204
  std::string notes = "Test release";
  std::string pub_date = "2026-01-01T00:00:00Z";
  std::string target = "linux-x86_64";
  std::string executable = "test update executable\n";
  std::string executable_name = "app";
  std::string package;       // served as is when set; else make_package(executable_name, executable)
  std::string extra_member;  // JSON text of one more manifest member, "extra", when set
  std::chrono::milliseconds slow_pause{3000};
  // When set, /releases/ serves this folder as it is (what scripts/package
  // made: latest.json, the package, its signature) and nothing is made up.
  std::string directory;
};

class UpdateServer {
 public:
  UpdateServer(SigningKey key, Release release);
  ~UpdateServer();

  // Listens on host:port (0 picks a free port); answers the bound port or -1.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  std::string base_url() const;  // https, with a certificate made for this server
  std::string certificate_pem() const;
  // The certificate in a file the server removes with itself.
  std::string certificate_path() const;
  std::string manifest_url() const { return base_url() + "/releases/latest.json"; }

  void set_release(Release release);
  // The bytes the manifest's signature covers (before any fault).
  std::string package() const;
  int manifest_requests() const { return manifest_requests_.load(); }
  int package_requests() const { return package_requests_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> manifest_requests_{0};
  std::atomic<int> package_requests_{0};
};

}  // namespace standin
