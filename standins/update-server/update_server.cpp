/*
 * Packs an executable into a tar.gz, signs it in minisign's text layout and answers manifest and
 * download requests over HTTPS, with faults on demand. The constructor settles the package bytes
 * and the routes, start() binds and runs the listener on its own thread, and stop() wakes a paused
 * download before joining that thread. Handlers share the release, the package and the stop flag
 * with callers under one mutex. The manifest is signed again for each request, so a release
 * swapped in by set_release() shows in the next answer. A release that names a directory is served
 * from disk instead, without these routes.
 */
#include "update_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace standin {

// Changing this changes the default public key, so a client built with the old key would reject
// new signatures.
const char* const kDefaultSeedHex = "51756c6c6f72792d746573742d7570646174652d7369676e696e672d6b657921";

namespace {
// sodium_init() returns 1 when the library is already set up, so repeated calls are fine and only
// a negative result is an error.
void need_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

// A self-signed certificate for 127.0.0.1 and localhost, made fresh for each
// server, as the backend stand-in makes its own.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // X.509 versions count from zero: 2 means v3, which the extensions below require.
    X509_set_version(cert, 2);
    // The mask keeps 31 bits, so the serial number is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(randombytes_random() & 0x7fffffff));
    // Starting an hour in the past lets a client whose clock runs a little behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match the host against the alternative names, so connecting by another address fails
    // the name check. CA:TRUE with keyCertSign lets the same certificate act as the trusted root
    // and as the server's own.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) throw std::runtime_error("cannot make a test certificate");
      // X509_add_ext stores a copy, so the local extension still has to be freed.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};
}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length counts a closing NUL: 3 bytes give 5, cut to 4 characters below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // trailing NUL
  return out;
}

SigningKey key_from_seed(const std::array<std::uint8_t, 32>& seed) {
  need_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
  // The key id is the first 8 bytes of a hash of the seed, so it is as repeatable as the key pair
  // itself.
  std::array<std::uint8_t, 32> digest{};
  crypto_generichash(digest.data(), digest.size(), seed.data(), seed.size(), nullptr, 0);
  std::copy_n(digest.begin(), 8, key.key_id.begin());
  return key;
}

SigningKey key_from_seed_hex(const std::string& hex) {
  std::array<std::uint8_t, 32> seed{};
  std::size_t len = 0;
  // With no ignore set and no end pointer, sodium_hex2bin fails on any character that is not a hex
  // digit, so separators are refused too.
  if (hex.size() != 64 ||
      sodium_hex2bin(seed.data(), seed.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 || len != 32) {
    throw std::invalid_argument("seed must be 64 hex digits");
  }
  return key_from_seed(seed);
}

static std::string key_id_hex(const SigningKey& key) {
  // minisign prints the id as a little-endian 64-bit number.
  char buf[17];
  // Walks the id backwards: bytes 01 02 .. 08 print as 0807060504030201. Each call's NUL is
  // overwritten by the next pair, and the last one lands in buf[16].
  for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", key.key_id[7 - i]);
  return buf;
}

std::string public_key_file(const SigningKey& key) {
  // The encoded record is 42 bytes: a 2-byte algorithm tag, the 8-byte key id and the 32-byte
  // public key.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  raw.append(reinterpret_cast<const char*>(key.public_key.data()), 32);
  return "untrusted comment: minisign public key " + key_id_hex(key) + "\n" + base64(raw) + "\n";
}

std::string public_key_setting(const SigningKey& key) { return base64(public_key_file(key)); }

std::string sign(const SigningKey& key, std::string_view data, std::string_view trusted_comment, bool legacy) {
  need_sodium();
  std::string message;
  if (legacy) {
    message = std::string(data);
  } else {
    // The prehashed form signs a 64-byte BLAKE2b digest instead of the data itself.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secret_key.data());
  // The tag tells the verifier whether to hash the file first, so it must agree with the branch
  // taken above.
  std::string line = legacy ? "Ed" : "ED";
  line.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);

  // The second signature covers the first one plus the trusted comment, so neither can be swapped
  // alone. The untrusted comment line is covered by nothing.
  std::string global_message(reinterpret_cast<const char*>(sig), sizeof sig);
  global_message += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), key.secret_key.data());
  return "untrusted comment: signature from test update key\n" + base64(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

namespace {
// libarchive takes the return value as the number of bytes consumed, so the full length reports a
// complete write.
la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t len) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), len);
  return static_cast<la_ssize_t>(len);
}
}  // namespace

std::string make_package(std::string_view executable_name, std::string_view executable) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A value of 1 lets the last block go out at its real length, with no padding after the gzip
  // data.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    // The message belongs to the archive, so it is copied before the archive is freed.
    std::string error = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error("cannot write package: " + error);
  }
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, std::string(executable_name).c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  // The tar header precedes the data and carries its length, so the size must be set before the
  // header is written.
  archive_entry_set_size(entry, static_cast<la_int64_t>(executable.size()));
  archive_write_header(a, entry);
  archive_write_data(a, executable.data(), executable.size());
  archive_entry_free(entry);
  // Closing flushes the tar trailer and the gzip tail into out; without it the package would be
  // cut short.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The manifest URL, the signed comment and the download route all build the name here, so they
// agree. The default release gives app_99.0.0_linux-x86_64.tar.gz.
std::string package_file_name(std::string_view executable_name, std::string_view version, std::string_view target) {
  return std::string(executable_name) + "_" + std::string(version) + "_" + std::string(target) + ".tar.gz";
}

struct UpdateServer::Impl {
  SigningKey key;
  // Guards release, package and stopping once the server thread runs.
  mutable std::mutex mu;
  Release release;
  std::string package;  // what the signature covers
  std::condition_variable stopping_cv;
  bool stopping = false;
  // Must stay declared before server, which is built from its pointers.
  TestCertificate certificate;
  httplib::SSLServer server{certificate.cert, certificate.key};
  std::filesystem::path certificate_dir;
  std::thread thread;
  std::string host;
  int port = -1;

  // The caller holds mu, except in the constructor, where no thread exists yet. The package is
  // built before the release is moved, so a throw from make_package leaves the old pair in place.
  void set(Release r) {
    package = r.package.empty() ? make_package(r.executable_name, r.executable) : r.package;
    release = std::move(r);
  }
  // False when the server stops during the pause.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The wait gives up mu while it sleeps, so other requests and stop() can go on.
    return !stopping_cv.wait_for(lock, d, [this] { return stopping; });
  }
};

UpdateServer::UpdateServer(SigningKey key, Release release) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
  impl_->set(std::move(release));
  auto& srv = impl_->server;
  if (!impl_->release.directory.empty()) {
    if (!srv.set_mount_point("/releases", impl_->release.directory)) {
      throw std::invalid_argument("not a folder: " + impl_->release.directory);
    }
    // Mounted files have no handler of their own, so requests are counted here and passed on as
    // Unhandled. Any path other than latest.json counts as a package request, signature files
    // included.
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      ++(req.path == "/releases/latest.json" ? manifest_requests_ : package_requests_);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    return;
  }
  srv.Get("/releases/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    ++manifest_requests_;
    std::lock_guard lock(impl_->mu);
    const Release& r = impl_->release;
    if (r.no_update) {
      res.status = 204;
      return;
    }
    // The signature is well formed under bad_signature, but it covers the package with extra bytes
    // at the end.
    const std::string& signed_bytes = r.fault == Fault::bad_signature ? impl_->package + "other" : impl_->package;
    const std::string& signed_version = r.signed_version.empty() ? r.version : r.signed_version;
    // The default file name follows the signed version. With version 99.0.0 and signed_version
    // 1.0.0, the comment names app_1.0.0_linux-x86_64.tar.gz while the URL still names 99.0.0.
    const std::string signed_file =
        r.signed_file.empty() ? package_file_name(r.executable_name, signed_version, r.target) : r.signed_file;
    std::string signature =
        sign(impl_->key, signed_bytes, "timestamp:0\tfile:" + signed_file + "\tversion:" + signed_version);
    // The signature text spans several lines, so it is base64-encoded as a whole to travel as one
    // JSON string.
    nlohmann::ordered_json manifest = {{"version", r.version},
                                       {"notes", r.notes},
                                       {"pub_date", r.pub_date},
                                       {"platforms",
                                        {{r.target,
                                          {{"url", base_url() + "/releases/download/" + r.version + "/" +
                                                       package_file_name(r.executable_name, r.version, r.target)},
                                           {"signature", base64(signature)}}}}}};
    std::string body = manifest.dump();
    // Spliced in as raw text before the closing brace, so it can be any JSON value. The leading
    // comma is right because the manifest already has members.
    if (!r.extra_member.empty()) body.insert(body.size() - 1, ",\"extra\":" + r.extra_member);
    res.set_content(body, "application/json");
  });
  srv.Get(R"(/releases/download/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted before the name check, so requests that end in 404 are included.
    ++package_requests_;
    std::lock_guard lock(impl_->mu);
    const Release& r = impl_->release;
    if (req.matches[1] != r.version || req.matches[2] != package_file_name(r.executable_name, r.version, r.target)) {
      res.status = 404;
      return;
    }
    // A private copy: tampering leaves the signed bytes alone, and a slow download keeps its data
    // after the lock is gone or set_release() has run.
    auto body = std::make_shared<std::string>(impl_->package);
    // Flips the lowest bit of the middle byte, so the length stays the same.
    if (r.fault == Fault::tamper && !body->empty()) (*body)[body->size() / 2] ^= 0x01;
    if (r.fault != Fault::slow && r.fault != Fault::broken) {
      res.set_content(*body, "application/octet-stream");
      return;
    }
    // Copied out because the provider below runs after this handler has returned and released the
    // lock.
    const Fault fault = r.fault;
    const auto pause = r.slow_pause;
    const std::size_t half = body->size() / 2;
    // The full size is announced up front, then the provider is called again with a growing
    // offset. For 101 bytes it sends 50 at offset 0 and, when slow, the other 51 at offset 50.
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, fault, pause, half](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(body->data(), half);
                               if (fault == Fault::broken) return false;  // drops the connection
                               if (!impl_->pause(pause)) return false;
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  });
}

UpdateServer::~UpdateServer() {
  // Joining first means no handler can still be using this object or its certificate.
  stop();
  if (!impl_->certificate_dir.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(impl_->certificate_dir, ec);
  }
}

std::string UpdateServer::certificate_pem() const { return impl_->certificate.pem(); }

std::string UpdateServer::certificate_path() const {
  // The file is made on the first call, and later calls return the same path.
  if (impl_->certificate_dir.empty()) {
    std::string dir = (std::filesystem::temp_directory_path() / "update-standin-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir holds the real name afterwards.
    if (!::mkdtemp(dir.data())) throw std::runtime_error("cannot make a folder for the test certificate");
    // Recorded before the file is written, so the destructor removes the folder even if opening
    // the file fails.
    impl_->certificate_dir = dir;
    std::FILE* f = std::fopen((impl_->certificate_dir / "cert.pem").c_str(), "w");
    if (!f) throw std::runtime_error("cannot write the test certificate");
    const std::string pem = certificate_pem();
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
  }
  return (impl_->certificate_dir / "cert.pem").string();
}

int UpdateServer::start(const std::string& host, int port) {
  // Host and port are set before the thread starts because the manifest handler reads them through
  // base_url() without the lock.
  impl_->host = host;
  impl_->port = port == 0 ? impl_->server.bind_to_any_port(host.c_str())
                          : (impl_->server.bind_to_port(host.c_str(), port) ? port : -1);
  if (impl_->port < 0) return -1;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Polls for up to about a second (500 times 2 ms), so that a caller normally gets a server
  // already accepting requests.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return impl_->port;
}

void UpdateServer::stop() {
  // The thread is not joinable before start(), after a failed bind or after an earlier stop(), so
  // the destructor can call this again.
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    // Setting the flag under the lock keeps a download from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Without this wake-up the join below would wait until a slow download's pause ran out.
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

// The port is -1 until start() succeeds, so the address is usable only after that.
std::string UpdateServer::base_url() const { return "https://" + impl_->host + ":" + std::to_string(impl_->port); }

// Routes are chosen in the constructor, so setting or clearing directory here does not switch how
// requests are served.
void UpdateServer::set_release(Release release) {
  std::lock_guard lock(impl_->mu);
  impl_->set(std::move(release));
}

std::string UpdateServer::package() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so it stays valid when the release is replaced.
  return impl_->package;
}

}  // namespace standin
