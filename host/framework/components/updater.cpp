/*
 * Finds a newer release in a manifest, downloads and verifies its package, and puts the unpacked
 * executable in place of the installed one. The page runs check first and gets a resource id;
 * download and install take that id and share one Pending object, which carries the package bytes
 * from one step to the next. Command handlers start on the main thread and move the blocking work
 * into spawned tasks, where Updater does the HTTP, signature and file steps. The manifest itself
 * is unsigned, so its version and file name must match the signed trusted comment before a package
 * is kept. At exit one atomic flag stops the transfers of an Updater.
 */
#include "framework/components/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <spdlog/spdlog.h>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/components/executable.h"
#include "framework/components/log.h"
#include "framework/components/store_files.h"
#include "framework/invocation.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> updater_log() { return fw::log::logger("fw"); }

// Response bodies are held whole in memory, so these limits also bound peak use: 1 << 20 is
// 1,048,576 bytes (1 MiB) for a manifest, 512u << 20 is 512 MiB for the compressed package.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = 512u << 20;
constexpr std::size_t kMaxExecutableBytes = 1u << 30;  // unpacked; bounds a hostile archive
constexpr long kMaxRedirects = 5;

struct HttpResponse {
  // An error status such as 404 also arrives here: http_get fails only when the transfer itself
  // does, so callers must test this value.
  long status = 0;
  std::string body;
};

// Target of write_body. The string belongs to the caller and must outlive the transfer.
struct Sink {
  std::string* out;
  std::size_t limit;
  // Tells an oversized body apart from other write errors, since curl reports the same code for
  // both.
  bool overflow = false;
};

// Fails a transfer that receives no byte for `stall`.
struct StallWatch {
  std::chrono::seconds stall;
  // Borrowed from the Updater; another thread may set it during the transfer.
  const std::atomic<bool>* cancelled;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t received = 0;
  bool stalled = false;
};

// curl calls this regularly even when no data flows, which is what lets both cancellation and a
// silent server be noticed. Any change in the byte count restarts the stall clock. With a stall of
// 60 s, a count that last changed at second 10 ends the transfer at the first call from second 70
// on.
int watch_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
  auto* watch = static_cast<StallWatch*>(user);
  if (watch->cancelled->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (now_received != watch->received) {
    watch->received = now_received;
    watch->last_progress = now;
    return 0;
  }
  if (now - watch->last_progress < watch->stall) return 0;
  watch->stalled = true;
  return 1;  // makes curl stop with an abort
}

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // The check comes before the append, so the string never grows past the limit; a body of exactly
  // limit bytes still passes.
  if (sink->out->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->out->append(data, len);
  return len;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Something must follow the scheme, so the bare 8 characters are refused. The scheme is compared
  // without regard to case, as URL schemes are.
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// What the updater fetches decides what the app runs next: only over https.
Result<HttpResponse> http_get(const std::string& url, std::size_t limit, std::chrono::milliseconds timeout,
                              const UpdaterTimeouts& bounds, const std::string& user_agent, const std::string& ca_file,
                              const std::atomic<bool>& cancelled) {
  using R = Result<HttpResponse>;
  // A cancelled updater stays cancelled, so a transfer requested after that fails here without
  // touching the network.
  if (cancelled.load()) return R::fail("cancelled because the app is exiting");
  if (!is_https(url)) return R::fail("not an https URL: " + url);
  // A function-local static runs the global setup once per process, even when several tasks arrive
  // together; a failed setup is remembered and fails later calls too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return R::fail("HTTP client failed to initialise");
  CURL* curl = curl_easy_init();
  if (!curl) return R::fail("HTTP client failed to initialise");
  HttpResponse response;
  Sink sink{&response.body, limit};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so the first URL being https is not enough: without this a server
  // could send the transfer on to another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // curl keeps only the addresses of watch, sink and error, so all three must live in this scope
  // until the transfer has ended.
  StallWatch watch{bounds.stall, &cancelled};
  // Progress reporting is off by default in curl; without this line watch_progress would never
  // run, and neither cancelling nor the stall limit would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  // Transfers run on worker threads, where curl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  // The status has to be read before the cleanup, which frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_cleanup(curl);
  // The specific causes are tested before rc: curl reports them only as an aborted callback or a
  // write error, which would hide the reason from the log. The error buffer may be empty, in which
  // case the text for the code is used.
  if (cancelled.load()) return R::fail("cancelled because the app is exiting");
  if (sink.overflow) return R::fail("response larger than " + std::to_string(limit) + " bytes");
  if (watch.stalled) return R::fail("no data received for " + std::to_string(bounds.stall.count()) + " s");
  if (rc != CURLE_OK) return R::fail(*error ? std::string(error) : std::string(curl_easy_strerror(rc)));
  return response;
}

std::string user_agent(const UpdaterOptions& o) { return "updater/" + o.current_version; }

const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

}  // namespace

namespace {

// The one `name` field among the trusted comment's tab-separated name:value
// fields; none when absent, empty or given twice.
std::optional<std::string> single_field(std::string_view comment, std::string_view name) {
  // An engaged but empty value still counts as found, so an empty field followed by a filled one
  // is a duplicate, not a match. For "file:a<TAB>version:1.3.0" and the name "version", the first
  // field spans 0 to 6 and does not match; the second starts at 7 and yields "1.3.0".
  std::optional<std::string> found;
  const std::string key = std::string(name) + ":";
  std::size_t from = 0;
  // The bound is inclusive so that an empty field after a trailing tab is visited; substr at
  // exactly size() is valid and gives an empty view.
  while (from <= comment.size()) {
    std::size_t tab = comment.find('\t', from);
    if (tab == std::string_view::npos) tab = comment.size();
    std::string_view field = comment.substr(from, tab - from);
    if (field.starts_with(key)) {
      if (found) return std::nullopt;  // two values name none
      found = std::string(field.substr(key.size()));
    }
    from = tab + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Compares path text only, without following links, so callers resolve both paths first. Against
// /usr, /usr/bin/app gives "bin/app" and is inside, /opt/app gives "../opt/app" and is not; the
// folder itself gives "." and does not count.
bool inside(const fs::path& file, const fs::path& dir) {
  auto rel = file.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Replacing a file by rename needs write and search permission on its folder, not write permission
// on the file.
bool folder_writable(const fs::path& file) { return ::access(file.parent_path().c_str(), W_OK | X_OK) == 0; }

}  // namespace

// The packager signs with a trusted comment of tab-separated name:value
// fields holding exactly one version:<the manifest's version> and one
// file:<the package's name>, e.g.
//   minisign -S -m quillory_1.3.0_linux-x86_64.tar.gz -t
//   "timestamp:1767225600<TAB>file:quillory_1.3.0_linux-x86_64.tar.gz<TAB>version:1.3.0"
std::optional<std::string> version_in_trusted_comment(std::string_view comment) {
  return single_field(comment, "version");
}

std::optional<std::string> file_in_trusted_comment(std::string_view comment) { return single_field(comment, "file"); }

std::string package_file_name(std::string_view url) {
  // The parser decodes percent escapes and splits off the query, so "/dl/a%2B1.tar.gz?x=1" gives
  // "a+1.tar.gz". The result is therefore comparable with the plain name in the signature.
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned; a
  // path ending in a slash gives an empty name.
  return path.substr(path.rfind('/') + 1);
}

std::optional<std::string> dpkg_package_owner(const fs::path& path) {
  gchar* found = g_find_program_in_path("dpkg");
  if (!found) return std::nullopt;
  std::string dpkg = found;
  g_free(found);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard output
  // loses that flag and is the one it writes to.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string arg_s = "-S", arg_path = path.string();
  // argv and envp hold bare pointers into these strings, which must stay unchanged until the spawn
  // call has returned.
  std::vector<char*> argv{dpkg.data(), arg_s.data(), arg_path.data(), nullptr};
  // Package names and paths as dpkg writes them without translation.
  std::vector<std::string> env_text{"LC_ALL=C"};
  if (const char* p = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + p);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, dpkg.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kPackageQueryDeadline;
  bool timed_out = false;
  // Reads until end of file, which comes once the child's output is closed because the parent has
  // already closed its own write end. The time left is worked out anew on each round, so
  // interrupted calls and slow trickles of output cannot extend the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 1 MiB the output is still read but dropped, so the child does not block on a full pipe.
    if (text.size() < (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped on every path, killed or not, or it would remain a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // "<package>[, <package>...]: <path>", one line a match; dpkg -S takes a
  // pattern, so only the line for exactly this path counts.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "diversion by dash from: /bin/sh" also holds a colon, a space and the path,
    // and would otherwise be taken for a package name.
    if (line.starts_with("diversion by") || line.starts_with("local diversion")) continue;
    // The separator is a colon with a space, so an architecture suffix stays in the name:
    // "libc6:amd64: /lib/x" splits at 11 into "libc6:amd64" and "/lib/x".
    auto sep = line.find(": ");
    if (sep == std::string::npos || line.substr(sep + 2) != arg_path) continue;
    return line.substr(0, sep);
  }
  return std::nullopt;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (options_.target.empty()) options_.target = default_target();
}

std::string Updater::default_target() { return std::string("linux-") + arch_name(); }

Result<std::optional<UpdateInfo>> read_update_manifest(std::string_view body, const std::string& current_version,
                                                       const std::string& target) {
  using R = Result<std::optional<UpdateInfo>>;
  auto current = SemVer::parse(current_version);
  if (!current) return R::fail("Invalid current version: " + current_version);
  auto parsed = parse_json(body);
  if (!parsed) return R::fail("Update manifest is invalid");
  Json& manifest = parsed.value();
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return R::fail("Update manifest is invalid");
  }
  const std::string version = manifest["version"].get<std::string>();
  auto remote = SemVer::parse(version);
  if (!remote) return R::fail("Update manifest has an invalid version: " + version);
  // Decided before the platform entry is looked at, so a manifest without a package for this
  // target is an error only when it announces something newer. An equal or older version is a
  // normal empty answer.
  if (compare(*remote, *current) <= 0) return std::optional<UpdateInfo>{};

  const Json* platform = nullptr;
  if (manifest.contains("platforms") && manifest["platforms"].is_object() && manifest["platforms"].contains(target)) {
    platform = &manifest["platforms"][target];
  }
  if (!platform || !platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
      !platform->contains("signature") || !(*platform)["signature"].is_string()) {
    return R::fail("Update manifest has no package for " + target);
  }
  UpdateInfo info;
  info.version = version;
  info.current_version = current_version;
  // Date and notes are optional: when missing or not text they stay null and do not fail the
  // check.
  if (manifest.contains("pub_date") && manifest["pub_date"].is_string()) info.date = manifest["pub_date"];
  if (manifest.contains("notes") && manifest["notes"].is_string()) info.body = manifest["notes"];
  info.url = (*platform)["url"].get<std::string>();
  if (!is_https(info.url)) return R::fail("Update manifest's package URL is not https: " + info.url);
  info.signature = (*platform)["signature"].get<std::string>();
  return std::optional<UpdateInfo>(std::move(info));
}

Result<std::optional<UpdateInfo>> Updater::check() const {
  using R = Result<std::optional<UpdateInfo>>;
  auto current = SemVer::parse(options_.current_version);
  if (!current) return R::fail("Invalid current version: " + options_.current_version);
  if (options_.endpoints.empty()) return R::fail("No update endpoint is configured");

  std::string last_error;
  // Only a failed transfer or a status other than 200 and 204 moves on to the next endpoint. The
  // first 204 or 200 settles the check, even if the manifest in it turns out invalid. When all
  // fail, just the last error is reported.
  for (const auto& endpoint : options_.endpoints) {
    auto got = http_get(endpoint, kMaxManifestBytes, options_.timeouts.manifest, options_.timeouts,
                        user_agent(options_), options_.ca_file, cancelled_);
    if (!got) {
      last_error = got.error();
      continue;
    }
    const HttpResponse& res = got.value();
    if (res.status == 204) return std::optional<UpdateInfo>{};  // the server says: nothing new
    if (res.status != 200) {
      last_error = "update server answered HTTP " + std::to_string(res.status);
      continue;
    }
    return read_update_manifest(res.body, options_.current_version, options_.target);
  }
  return R::fail("Update check failed: " + last_error);
}

Result<std::string> Updater::download(const UpdateInfo& update) const {
  using R = Result<std::string>;
  // Parsed before the transfer, so an unusable key costs no download.
  auto key = parse_minisign_public_key(options_.pubkey);
  if (!key) return R::fail("Cannot verify updates: " + key.error());
  auto got = http_get(update.url, kMaxPackageBytes, options_.timeouts.download, options_.timeouts, user_agent(options_),
                      options_.ca_file, cancelled_);
  if (!got) return R::fail("Update download failed: " + got.error());
  if (got.value().status != 200) {
    return R::fail("Update download failed: HTTP " + std::to_string(got.value().status));
  }
  // Nothing downloaded is kept, let alone installed, unless it verifies.
  auto verified = verify_minisign(key.value(), update.signature, got.value().body);
  if (!verified) return R::fail("Update rejected: " + verified.error());
  auto signed_version = version_in_trusted_comment(verified.value());
  if (!signed_version) return R::fail("Update rejected: its signature names no version");
  // The manifest is not signed: only the signature says which version the
  // package is, so an older signed package cannot pass as a newer one.
  if (*signed_version != update.version) {
    return R::fail("Update rejected: its signature is for version " + *signed_version + ", not " + update.version);
  }
  // Nor does the manifest say for which platform: the signed file name does.
  auto signed_file = file_in_trusted_comment(verified.value());
  if (!signed_file) return R::fail("Update rejected: its signature names no file");
  // Tying the signed name to the URL and then to the target closes two gaps: on linux-x86_64, a
  // validly signed "quillory_1.3.0_linux-aarch64.tar.gz" matches its own URL but fails the suffix
  // test below.
  const std::string served = package_file_name(update.url);
  if (*signed_file != served) {
    return R::fail("Update rejected: its signature is for the file " + *signed_file + ", not " + served);
  }
  if (!signed_file->ends_with("_" + options_.target + ".tar.gz")) {
    return R::fail("Update rejected: " + *signed_file + " is not a package for " + options_.target);
  }
  // Moved out, since a copy could briefly double up to 512 MiB.
  return std::move(got.value().body);
}

// An empty path means the executable could not be determined; both callers test for it before
// using the result.
fs::path Updater::install_target() const {
  if (!options_.install_path.empty()) return options_.install_path;
  auto exe = current_executable();
  return exe ? fs::path(exe.value()) : fs::path();
}

std::optional<std::string> Updater::managed_elsewhere() const {
  fs::path target = install_target();
  if (target.empty()) return "the installed executable could not be found";
  std::error_code ec;
  // The package query and the prefix test need the real file, not a link to it. If resolving
  // fails, the path is used as it stands.
  if (fs::path resolved = fs::canonical(target, ec); !ec) target = resolved;
  // With a probe or the default, the conditional produces a temporary std::function, and the const
  // reference keeps it alive to the end of this function.
  const auto& owner = options_.probe.package_owner ? options_.probe.package_owner : dpkg_package_owner;
  if (auto package = owner(target)) return target.string() + " belongs to the package " + *package;
  if (!options_.install_prefix.empty()) {
    // The weak form resolves links in the part of the prefix that exists and accepts a missing
    // rest.
    fs::path prefix = fs::weakly_canonical(options_.install_prefix, ec);
    if (ec) prefix = options_.install_prefix;
    if (inside(target, prefix)) return target.string() + " is installed in " + prefix.string() + " by its package";
  }
  const auto& can_replace = options_.probe.can_replace ? options_.probe.can_replace : folder_writable;
  if (!can_replace(target)) return target.parent_path().string() + " is not writable";
  return std::nullopt;
}

Status Updater::install(const UpdateInfo& update, const std::string& verified_package) const {
  const std::string failed = "Failed to install update " + update.version + ": ";
  // Checked again here because install is public and takes whatever UpdateInfo it is given; equal
  // versions are refused too.
  auto current = SemVer::parse(options_.current_version), next = SemVer::parse(update.version);
  if (!current || !next || compare(*next, *current) <= 0) {
    return failed + "it is not newer than the installed version " + options_.current_version;
  }
  fs::path target = install_target();
  if (target.empty()) return failed + "the installed executable could not be found";
  // Replace the file a link points at, not the link.
  std::error_code ec;
  if (fs::path resolved = fs::canonical(target, ec); !ec) target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failed + target.string() + " is not a file";
  }
  const fs::path dir = target.parent_path();
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return failed + dir.string() + " is not writable, so " + target.filename().string() +
           " must be updated the way it was installed";
  }
  // Unpacked completely in memory before anything is written, so a damaged package fails while the
  // installed file is still untouched.
  auto executable = extract_executable(verified_package);
  if (!executable) return failed + executable.error();
  // The owner's execute bit is added in any case: 04755 becomes 0755 and 0644 becomes 0744.
  mode_t mode = (st.st_mode & 0777) | S_IXUSR;  // never carries set-id bits over
  if (auto s = write_file_atomically(target, executable.value(), mode); !s) return failed + s.error();
  updater_log()->info("[UPDATER] Installed update {} to {}; it runs after the next start", update.version,
                      target.string());
  return ok_status();
}

Result<std::string> extract_executable(std::string_view package) {
  using R = Result<std::string>;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader on every return. Error texts are copied into the result before this runs, as
  // they belong to the archive.
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } guard{a};
  if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
    return R::fail(std::string("update package is damaged: ") + archive_error_string(a));
  }
  std::optional<std::string> found;
  struct archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    const std::string shown = name ? name : "";
    // Folders are skipped, and entry names serve only for messages: nothing is unpacked to a path
    // named in the package.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    // A tar hard link can present itself as a regular file, hence the separate test.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) {
      return R::fail("update package entry " + shown + " is not a regular file");
    }
    if (found) return R::fail("update package holds more than one file");
    // A declared size is refused early; the loop below counts the bytes really unpacked, since the
    // header may state no size.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(kMaxExecutableBytes)) {
      return R::fail("update package entry " + shown + " is too large");
    }
    std::string bytes;
    char buf[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxExecutableBytes) {
        return R::fail("update package entry " + shown + " is too large");
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) return R::fail(std::string("update package is damaged: ") + archive_error_string(a));
    found = std::move(bytes);
  }
  // Only a clean end of archive is accepted; a warning from the header reader also ends the loop
  // and counts as damage.
  if (rc != ARCHIVE_EOF) return R::fail(std::string("update package is damaged: ") + archive_error_string(a));
  if (!found) return R::fail("update package holds no executable");
  if (found->empty()) return R::fail("update package holds an empty executable");
  return std::move(*found);
}

// ---- component ------------------------------------------------------------

struct UpdaterComponent::Pending {
  UpdateInfo info;
  std::mutex mu;  // one download or install at a time
  // Verified bytes waiting for an install. Each install attempt clears them, successful or not, so
  // another one needs a new download.
  std::optional<std::string> package;
};

UpdaterComponent::UpdaterComponent(UpdaterOptions options) : options_(std::move(options)) {
  set_commands(make_commands());
}

void UpdaterComponent::setup(App& app) {
  // Must come before the Updater is made, as it receives its own copy of the options.
  if (options_.current_version.empty()) options_.current_version = app.config().version;
  updater_ = std::make_shared<Updater>(options_);
  app.manage(updater_);
}

void UpdaterComponent::on_run_event(App&, RunEvent& event) {
  if (event.kind == RunEvent::Kind::Exit && updater_) updater_->cancel();
}

std::shared_ptr<UpdaterComponent::Pending> UpdaterComponent::from_rid(App& app, std::uint64_t rid) {
  // The id comes from the page and may name a resource of another kind, so the object is fetched
  // untyped. Only when its address equals that of a live entry in pending_ is it returned as a
  // Pending.
  auto object = app.resources().get<void>(rid);
  if (!object) return nullptr;
  std::lock_guard lock(mu_);
  // Entries whose resource is gone are dropped here, which keeps the list from growing with each
  // check.
  std::erase_if(pending_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
  for (auto& w : pending_) {
    if (auto p = w.lock(); p && p.get() == object.get()) return p;
  }
  return nullptr;
}

std::shared_ptr<Updater> UpdaterComponent::current_updater() {
  if (!updater_) updater_ = std::make_shared<Updater>(options_);
  return updater_;
}

CommandTable UpdaterComponent::make_commands() {
  auto transfer = [this](bool fetch, bool apply) {
    // The flags are captured by value because the returned handler outlives this call.
    return [this, fetch, apply](App& app, const InvocationPtr& call) { run_update(app, call, fetch, apply); };
  };
  return {
      {"check", RunsOn::Main, [this](App& app, const InvocationPtr& call) { check(app, call); }},
      {"download", RunsOn::Main, transfer(true, false)},
      {"install", RunsOn::Main, transfer(false, true)},
      {"download_and_install", RunsOn::Main, transfer(true, true)},
  };
}

void UpdaterComponent::check(App& app, const InvocationPtr& call) {
  // The task shares ownership of the updater but holds the component and the app by bare pointer
  // and reference, so both must outlive it.
  app.spawn_task([this, &app, call, updater = current_updater()] {
    // Before any download: a copy the app cannot or must not replace.
    if (auto why = updater->managed_elsewhere()) {
      updater_log()->info("[UPDATER] Updates are managed outside the app: {}", *why);
      return call->resolve(Json{{"unsupported", *why}});
    }
    auto found = updater->check();
    if (!found) return call->reject(found.error());
    if (!found.value()) return call->resolve(nullptr);
    auto pending = std::make_shared<Pending>();
    pending->info = *found.value();
    std::uint64_t rid = app.resources().add(pending);
    {
      // Registered before the answer goes out: once the page knows the id, a download may follow
      // at once and must find the entry.
      std::lock_guard lock(mu_);
      pending_.push_back(pending);
    }
    const UpdateInfo& u = pending->info;
    call->resolve(Json{{"version", u.version},
                       {"currentVersion", u.current_version},
                       {"date", u.date},
                       {"body", u.body},
                       {"rid", rid}});
  });
}

void UpdaterComponent::run_update(App& app, const InvocationPtr& call, bool fetch, bool apply) {
  auto rid = args::u64(*call, "rid");
  if (!rid) return call->reject(rid.error());
  // Looked up before the task starts, so an unknown id is rejected straight away and the task
  // keeps the update alive even if the page releases it meanwhile.
  auto pending = from_rid(app, rid.value());
  if (!pending) return call->reject("Update with resource id " + std::to_string(rid.value()) + " not found");
  app.spawn_task([call, pending, fetch, apply, updater = current_updater()] {
    // Held through both steps, so with fetch and apply set no other command on this update can
    // change the package between them. A second command for the same update waits here.
    std::lock_guard lock(pending->mu);
    // The page shows no reason for a failed update; the log keeps it.
    auto refuse = [&](const std::string& why) {
      updater_log()->warn("[UPDATER] Update {} not installed: {}", pending->info.version, why);
      call->reject(why);
    };
    if (fetch) {
      auto bytes = updater->download(pending->info);
      if (!bytes) return refuse(bytes.error());
      pending->package = std::move(bytes.value());
    }
    if (apply) {
      if (!pending->package) return refuse("Update " + pending->info.version + " has not been downloaded");
      if (auto s = updater->install(pending->info, *pending->package); !s) {
        pending->package.reset();
        return refuse(s.error());
      }
      pending->package.reset();
    }
    call->resolve();
  });
}

}  // namespace fw
