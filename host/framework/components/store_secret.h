#pragma once
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace fw {

// Where the store keeps the key that encrypts its sensitive values. A seam:
// tests fake a missing service, a failed lookup or a stored key.
class SecretService {
 public:
  virtual ~SecretService() = default;
  // The stored secret; none only when the service holds none at all (a
  // locked one is a failure); fails when the service cannot be reached or
  // refuses.
  virtual Result<std::optional<std::string>> lookup() = 0;
  virtual Status store(const std::string& secret) = 0;
};

struct SecretServiceOptions {
  std::string schema;  // e.g. "org.example.App.StoreKey"
  std::string label;   // shown by keyring managers
  std::map<std::string, std::string> attributes;
};

// The desktop's Secret Service over D-Bus (libsecret). Blocking: call it from
// a worker thread or before the page loads, never from the running main loop.
std::shared_ptr<SecretService> make_desktop_secret_service(SecretServiceOptions options);

// A D-Bus call that hangs (a locked keyring waiting on its prompt) gives up
// after this long, and the values are kept as they are.
inline constexpr std::chrono::seconds kSecretServiceTimeout{25};

using SealKey = std::array<unsigned char, 32>;

// AES-256-GCM with a fresh nonce: a marked text holding base64 of
// nonce | ciphertext | tag. `context` (the store key) is authenticated too, so
// a value moved to another key no longer opens.
inline constexpr std::string_view kSealedMarker = "fw-sealed:v1:";
std::string seal_text(const SealKey& key, std::string_view context, std::string_view plain);
// None when the text is not a sealed value of this key and context (wrong
// key, tampered, truncated, not base64).
std::optional<std::string> open_sealed_text(const SealKey& key, std::string_view context, std::string_view sealed);
bool is_sealed_text(std::string_view text);

// A failed or timed-out lookup is asked again after this long, not at every
// save, and not never: a keyring that was locked or slow opens later.
inline constexpr std::chrono::seconds kSecretRetryInterval{30};

// Which store keys are sealed, and the key that seals them, fetched from the
// secret service (or created there) on first use and kept for the process
// once found. Thread-safe; key() may block on D-Bus, so only workers call it.
class StoreCipher {
 public:
  StoreCipher(std::string key_prefix, std::shared_ptr<SecretService> service,
              std::chrono::steady_clock::duration retry_interval = kSecretRetryInterval);

  bool covers(std::string_view store_key) const;
  // None while no secret service holds a key (warned once per reason).
  // A service that answers "none stored" gets a new key when `may_create`:
  // that answer means the key that sealed any value it finds is gone for
  // good, while a locked or unreachable service is asked again later.
  std::optional<SealKey> key(bool may_create = true);

 private:
  const std::string prefix_;
  const std::shared_ptr<SecretService> service_;
  const std::chrono::steady_clock::duration retry_interval_;
  std::mutex mu_;
  std::optional<SealKey> key_;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  bool none_stored_ = false;  // the last lookup answered that no key is stored
  std::string last_failure_;
};

}  // namespace fw
