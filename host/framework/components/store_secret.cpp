/*
 * Seals text with AES-256-GCM under a key kept in the desktop's Secret Service, and opens it
 * again. StoreCipher decides which store keys are covered and fetches or creates the encryption
 * key, which it then holds in memory; callers pass that key to seal_text and open_sealed_text,
 * which keep no state. The Secret Service is reached through libsecret's blocking calls, each
 * under a time limit. When no key can be had, the caller gets nullopt and decides what to do with
 * its values.
 */
#include "framework/components/store_secret.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "framework/components/log.h"

namespace fw {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

std::shared_ptr<spdlog::logger> secret_log() { return fw::log::logger("fw"); }

std::string to_base64(const unsigned char* data, std::size_t size) {
  // The length libsodium gives includes a terminating NUL, which the resize below cuts off.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Strict: no characters are skipped, and without an end pointer libsodium also refuses trailing
// ones, so a partly valid text gives nullopt.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Four characters hold at most three bytes; the extra 3 cover a last incomplete group. A 32-byte
  // key is 44 characters, so 36 bytes are set aside and the resize brings them to 32.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Frees the context on every way out. A failed allocation leaves it null, which the users test
// before their first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Cancels `cancellable` unless the call it guards finishes within `after`.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds after)
      : cancellable_(g_cancellable_new()), timer_([this, after] {
          std::unique_lock lock(mu_);
          // The predicate is tested before waiting, so a call that finished before this thread got
          // going is not missed. Only a timeout with done_ still false cancels.
          if (!cv_.wait_for(lock, after, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  // The timer thread is joined before the cancellable is released, since it may be cancelling it
  // at that moment. Setting done_ under the lock keeps the wake-up from falling between the
  // thread's test and its wait.
  ~CancelAfter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  GCancellable* cancellable_;
  // Declared last so that the mutex, condition variable, flag and cancellable exist before the
  // thread that uses them starts.
  std::thread timer_;
};

class DesktopSecretService : public SecretService {
 public:
  explicit DesktopSecretService(SecretServiceOptions options) : options_(std::move(options)) {
    std::memset(&schema_, 0, sizeof schema_);
    // The schema borrows its strings from options_, which is const and lives as long as this
    // object; a changed or moved string would leave these pointers dangling.
    schema_.name = options_.schema.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    std::size_t i = 0;
    for (auto& [name, value] : options_.attributes) {
      // The last slot stays zeroed, because libsecret finds the end of the attributes by a null
      // name. Attributes that do not fit are left out of the schema.
      if (i + 1 >= G_N_ELEMENTS(schema_.attributes)) break;
      schema_.attributes[i++] = {name.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
  }

  // Success with nullopt means no key is stored, and StoreCipher::key may then create one.
  // Anything uncertain, a timeout included, must therefore be a failure. One time limit spans both
  // the lookup and the search.
  Result<std::optional<std::string>> lookup() override {
    using R = Result<std::optional<std::string>>;
    CancelAfter bound(kSecretServiceTimeout);
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    gchar* found = secret_password_lookupv_sync(&schema_, attrs, bound.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return R::fail(take(error));
    if (!found) {
      // A lookup answers nothing for a key that is there but locked (its
      // unlock prompt dismissed): that is a passing answer, not a lost key.
      GHashTable* again = attributes();
      // Without the unlock flag the search reports locked items and raises no second prompt.
      GList* items = secret_password_searchv_sync(&schema_, again, SECRET_SEARCH_ALL, bound.get(), &error);
      g_hash_table_unref(again);
      if (error) return R::fail(take(error));
      const bool locked = items != nullptr;
      g_list_free_full(items, g_object_unref);
      if (locked) return R::fail("the stored key is locked");
      return R(std::nullopt);
    }
    std::string secret(found);
    // libsecret allocated this text, so it goes back through libsecret's own free, after the copy
    // is made.
    secret_password_free(found);
    return R(std::optional<std::string>(std::move(secret)));
  }

  Status store(const std::string& secret) override {
    CancelAfter bound(kSecretServiceTimeout);
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    gboolean stored = secret_password_storev_sync(&schema_, attrs, SECRET_COLLECTION_DEFAULT, options_.label.c_str(),
                                                  secret.c_str(), bound.get(), &error);
    g_hash_table_unref(attrs);
    if (error) return take(error);
    if (!stored) return std::string("the secret service did not store the key");
    return ok_status();
  }

 private:
  // The table has no free functions: it borrows the names and values from options_, and the caller
  // drops only the table itself.
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    for (auto& [name, value] : options_.attributes) {
      g_hash_table_insert(attrs, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
    return attrs;
  }
  static std::string take(GError* error) {
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
  }

  const SecretServiceOptions options_;
  SecretSchema schema_;
};

}  // namespace

std::shared_ptr<SecretService> make_desktop_secret_service(SecretServiceOptions options) {
  return std::make_shared<DesktopSecretService>(std::move(options));
}

bool is_sealed_text(std::string_view text) { return text.substr(0, kSealedMarker.size()) == kSealedMarker; }

// The result is the marker, then base64 of nonce, ciphertext and tag: 10 bytes of text make 12 +
// 10 + 16 = 38 before encoding. `context` is authenticated but not stored, so opening needs the
// same one; the store passes the entry's key, and a value moved to another key does not open.
// Throws on failure.
std::string seal_text(const SealKey& key, std::string_view context, std::string_view plain) {
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  // A fresh nonce for each call: GCM loses both secrecy and authenticity when a nonce repeats
  // under one key.
  if (RAND_bytes(out.data(), kNonceBytes) != 1) throw std::runtime_error("no random nonce available");
  CipherCtx c;
  int len = 0;
  bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + plain.size()) == 1;
  if (!ok) throw std::runtime_error("AES-256-GCM encryption failed");
  return std::string(kSealedMarker) + to_base64(out.data(), out.size());
}

// Gives nullopt alike for a missing marker, bad base64, a wrong key, another context or changed
// bytes; callers cannot tell these apart.
std::optional<std::string> open_sealed_text(const SealKey& key, std::string_view context, std::string_view sealed) {
  if (!is_sealed_text(sealed)) return std::nullopt;
  auto raw = from_base64(sealed.substr(kSealedMarker.size()));
  // Exactly 28 bytes is valid and opens to an empty text. Fewer would make the subtraction below
  // wrap around.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t size = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(size, '\0');
  CipherCtx c;
  int len = 0;
  unsigned char* tag = raw->data() + kNonceBytes + size;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // Decryption fills `plain` before anything is authenticated; the tag is compared only in the
  // final call, so the text may be returned only once the whole chain has succeeded.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, out, &len, raw->data() + kNonceBytes, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

StoreCipher::StoreCipher(std::string key_prefix, std::shared_ptr<SecretService> service,
                         std::chrono::steady_clock::duration retry_interval)
    : prefix_(std::move(key_prefix)), service_(std::move(service)), retry_interval_(retry_interval) {}

// An empty prefix covers nothing, though by the comparison alone it would match every key.
bool StoreCipher::covers(std::string_view store_key) const {
  return !prefix_.empty() && store_key.substr(0, prefix_.size()) == prefix_;
}

// The lock is held across the service calls, so two threads cannot each create a key; the second
// waits and gets the first one's. Reading asks with `may_create` false, and only a save with a
// covered value to write asks with true.
std::optional<SealKey> StoreCipher::key(bool may_create) {
  std::lock_guard lock(mu_);
  if (key_) return key_;
  // Taken before the service is asked, so the retry interval counts from the start of an attempt,
  // not from its end.
  const auto now = std::chrono::steady_clock::now();
  // "None stored" is a definite answer: only the creation it declined is
  // owed, so a caller that may create asks again at once.
  if (failed_at_ && now - *failed_at_ < retry_interval_ && !(may_create && none_stored_)) return std::nullopt;
  // Each failure restarts the retry interval, even one that is not logged again.
  auto unavailable = [&](const std::string& why) {
    failed_at_ = now;
    // Retries that fail the same way add nothing to the log.
    if (why == last_failure_) return std::nullopt;
    last_failure_ = why;
    secret_log()->warn("[STORE] No Secret Service key ({}); values of keys starting with \"{}\" are not sealed for now",
                       fw::log::escape_for_log(why), prefix_);
    return std::nullopt;
  };
  if (!service_) return unavailable("no secret service configured");
  // Cleared before asking, so that an earlier "none stored" does not let callers skip the retry
  // interval after a failure of another kind.
  none_stored_ = false;
  auto found = service_->lookup();
  if (!found) return unavailable(found.error());
  SealKey key{};
  if (found.value()) {
    auto bytes = from_base64(*found.value());
    // A damaged entry is left alone: replacing it would orphan what it sealed.
    if (!bytes || bytes->size() != key.size()) return unavailable("the stored key is not a 256-bit key");
    std::memcpy(key.data(), bytes->data(), key.size());
  } else {
    // The service holds no key, locked or not: whatever one sealed is
    // unreadable for good, and a new key orphans nothing.
    if (!may_create) {
      none_stored_ = true;
      return unavailable("the Secret Service holds no key");
    }
    if (RAND_bytes(key.data(), key.size()) != 1) return unavailable("no random key available");
    // The key is used only after the service has stored it. Values sealed with a key held in
    // memory alone could not be opened after a restart.
    if (auto s = service_->store(to_base64(key.data(), key.size())); !s) return unavailable(s.error());
    secret_log()->info("[STORE] Created the store key in the Secret Service");
  }
  // From here on the cached key answers each call, and the service is not asked again by this
  // object.
  key_ = key;
  failed_at_.reset();
  last_failure_.clear();
  return key_;
}

}  // namespace fw
