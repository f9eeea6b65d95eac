#include "framework/components/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <glib.h>
#include <spdlog/spdlog.h>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/command_table.h"
#include "framework/components/log.h"
#include "framework/invocation.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

// mkdir -p with 0700 for every directory it has to create.
Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return "not a directory: " + dir.string();
  }
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto s = make_private_dirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("cannot create " + dir.string(), errno);
  return ok_status();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write failed", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status reject_missing(const Invocation& call, const char* key) {
  if (call.args().is_object() && call.args().contains(key)) return ok_status();
  return "command " + call.command() + " missing required key " + key;
}

}  // namespace

Status write_file_atomically(const fs::path& file, std::string_view contents, mode_t mode,
                             const std::function<Status()>& before_rename) {
  const fs::path dir = file.parent_path();
  if (auto s = make_private_dirs(dir); !s) return s;

  std::string tmp = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return os_error("cannot create temporary file in " + dir.string(), errno);

  auto fail = [&](Status s) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return s;
  };
  if (::fchmod(fd, mode) != 0) return fail(os_error("chmod failed", errno));
  if (auto s = write_all(fd, contents); !s) return fail(s);
  if (::fsync(fd) != 0) return fail(os_error("fsync failed", errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(os_error("close failed", errno));
  if (before_rename) {
    if (auto s = before_rename(); !s) return fail(s);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(os_error("cannot replace " + file.string(), errno));

  // The rename itself is durable only once the directory entry is on disk.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

Result<std::optional<std::string>> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  using R = Result<std::optional<std::string>>;
  fs::path target = file;
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0) {
    if (errno == ENOENT) return R(std::nullopt);
    return R::fail(os_error("cannot read " + file.string(), errno));
  }
  if (S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    target = fs::canonical(file, ec);
    if (ec) return R::fail("cannot read " + file.string() + ": broken symlink (" + ec.message() + ")");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return R::fail(os_error("cannot read " + file.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return R::fail(os_error("cannot read " + file.string(), err));
  }
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return R::fail("cannot read " + file.string() + ": " + why);
  };
  if (S_ISDIR(st.st_mode)) return refuse("is a directory");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return refuse("larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The file may have grown since fstat; read past it only up to the bound.
      if (text.size() >= max_bytes + 1) break;
      text.resize(std::min<std::size_t>(max_bytes + 1, text.size() + 65536));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return R::fail(os_error("cannot read " + file.string(), err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes)
    return R::fail("cannot read " + file.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  text.resize(got);
  return R(std::optional<std::string>(std::move(text)));
}

namespace {

// Steps over JSON without building it: enough structure to find the top-level
// members; the values asked for are parsed strictly.
class JsonSkimmer {
 public:
  explicit JsonSkimmer(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  // A string token, quotes included.
  std::optional<std::string_view> string_token() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = at_;
    std::size_t from = at_ + 1;
    for (;;) {
      const std::size_t quote = text_.find('"', from);
      if (quote == std::string_view::npos) return std::nullopt;
      std::size_t slashes = 0;
      while (quote - slashes > start && text_[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        at_ = quote + 1;
        return text_.substr(start, at_ - start);
      }
      from = quote + 1;
    }
  }
  bool skip_value(int depth = 0) {
    if (depth > 512) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string_token().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      if (take(close)) return true;
      do {
        if (c == '{' && (!string_token() || !take(':'))) return false;
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view(",}] \t\n\r").find(text_[at_]) == std::string_view::npos) ++at_;
    return at_ > start;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::optional<std::map<std::string, std::string>>> read_top_level_strings(const fs::path& file,
                                                                                 const std::vector<std::string>& keys,
                                                                                 std::size_t max_bytes) {
  using R = Result<std::optional<std::map<std::string, std::string>>>;
  auto read = read_regular_file(file, max_bytes);
  if (!read) return R::fail(read.error());
  if (!read.value()) return R(std::nullopt);
  const std::string text = std::move(*read.value());
  std::map<std::string, std::string> found;
  const auto invalid = [] { return R(std::nullopt); };
  JsonSkimmer json(text);
  if (!json.take('{')) return invalid();
  if (!json.take('}')) {
    do {
      auto key_token = json.string_token();
      if (!key_token || !json.take(':')) return invalid();
      auto key = parse_json(*key_token);
      if (!key || !key.value().is_string()) return invalid();
      const std::string& name = key.value().get_ref<const std::string&>();
      const bool wanted = std::find(keys.begin(), keys.end(), name) != keys.end();
      if (wanted && json.peek('"')) {
        auto value = json.string_token();
        if (!value) return invalid();
        auto parsed = parse_json(*value);
        if (!parsed) return invalid();
        found[name] = parsed.value().get<std::string>();
        continue;
      }
      if (wanted) found.erase(name);  // a later member replaces an earlier one
      if (!json.skip_value()) return invalid();
    } while (json.take(','));
    if (!json.take('}')) return invalid();
  }
  if (!json.at_end()) return invalid();
  return R(std::move(found));
}

fs::path save_target(const fs::path& file) {
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return file;
  std::error_code ec;
  // weakly_canonical: a link to a file not yet created still saves through.
  fs::path target = fs::weakly_canonical(file, ec);
  return ec ? file : target;
}

void remove_stale_temporaries(const fs::path& file) {
  const fs::path dir = file.parent_path();
  const std::string prefix = "." + file.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm))
      store_log()->info("[STORE] Removed a temporary file left by an interrupted save: {}", name);
  }
}

// ---- KeyValueStore --------------------------------------------------------

KeyValueStore::KeyValueStore(fs::path file, Json defaults, bool auto_save, std::shared_ptr<StoreCipher> cipher,
                             std::size_t max_bytes)
    : file_(std::move(file)),
      defaults_(defaults.is_object() ? std::move(defaults) : Json::object()),
      auto_save_(auto_save),
      cipher_(std::move(cipher)),
      max_bytes_(max_bytes),
      data_(defaults_),
      writer_([](const fs::path& p, const std::string& s) { return write_file_atomically(p, s); }) {}

Status KeyValueStore::reload() {
  Json next = defaults_;
  auto read = read_regular_file(file_, max_bytes_);
  if (!read) return "Failed to read store " + file_.string() + ": " + read.error();
  if (read.value()) {
    auto parsed = parse_json(*read.value());
    if (!parsed) return "Failed to parse store " + file_.string() + ": " + parsed.error();
    if (!parsed.value().is_object()) return "Failed to parse store " + file_.string() + ": not a JSON object";
    for (auto& [k, v] : parsed.value().items()) next[k] = std::move(v);
  }
  std::map<std::string, Json> unopened, sealed_texts;
  if (cipher_) {
    std::vector<std::string> sealed;
    for (auto& [k, v] : next.items()) {
      // A plain value (written before sealing existed) reads as it is and is
      // sealed by the next save.
      if (cipher_->covers(k) && v.is_string() && is_sealed_text(v.get_ref<const std::string&>())) sealed.push_back(k);
    }
    for (const auto& k : sealed) sealed_texts[k] = next[k];
    std::optional<SealKey> key;
    if (!sealed.empty()) key = cipher_->key(false);
    for (const auto& k : sealed) {
      std::optional<Json> opened;
      if (key) {
        if (auto plain = open_sealed_text(*key, k, next[k].get_ref<const std::string&>())) {
          if (auto parsed = parse_json(*plain)) opened = std::move(parsed.value());
        }
        if (!opened) store_log()->error("[STORE] The stored value of {} could not be decrypted; it reads as absent", k);
      }
      if (opened) {
        next[k] = std::move(*opened);
        continue;
      }
      unopened[k] = std::move(next[k]);
      if (defaults_.contains(k)) next[k] = defaults_[k];
      else next.erase(k);
    }
  }
  std::lock_guard lock(mu_);
  data_ = std::move(next);
  unopened_ = std::move(unopened);
  if (!sealed_texts.empty()) file_holds_sealed_ = true;
  sealed_in_file_ = std::move(sealed_texts);
  saved_changes_ = changes_;
  return ok_status();
}

Status KeyValueStore::save() {
  std::lock_guard order(save_mu_);
  std::string text;
  Writer writer;
  Json data;
  std::map<std::string, Json> unopened, sealed_before;
  std::uint64_t changes = 0;
  bool holds_sealed = false;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
    changes = changes_;
    if (cipher_) {
      data = data_;
      unopened = unopened_;
      sealed_before = sealed_in_file_;
      holds_sealed = file_holds_sealed_;
    } else {
      try {
        text = data_.dump();
      } catch (const std::exception& e) {
        return std::string("Failed to save store: ") + e.what();
      }
    }
  }
  std::map<std::string, Json> sealed_after, opened_late;
  bool held_back = false;
  if (cipher_) {
    // Sealed outside the lock: the first save may wait on the secret service.
    try {
      std::optional<SealKey> key;
      bool asked = false;
      std::vector<std::string> covered;
      for (auto& [k, v] : data.items()) {
        if (cipher_->covers(k)) covered.push_back(k);
      }
      for (const auto& k : covered) {
        if (!asked) {
          key = cipher_->key(unopened.empty());
          asked = true;
        }
        if (key) {
          data[k] = seal_text(*key, k, data[k].dump());
          sealed_after[k] = data[k];
        } else if (holds_sealed) {
          // Once the file holds sealed values, nothing covered goes to it in
          // the clear: it keeps what it held, and memory waits for a key.
          held_back = true;
          if (auto it = sealed_before.find(k); it != sealed_before.end()) {
            data[k] = it->second;
            sealed_after[k] = it->second;
          } else {
            data.erase(k);
          }
        }
      }
      // A key that arrived after the file was read opens what it sealed then.
      if (!asked && !unopened.empty()) key = cipher_->key(false);
      for (auto& [k, v] : unopened) {
        if (data.contains(k)) continue;
        if (key) {
          if (auto plain = open_sealed_text(*key, k, v.get_ref<const std::string&>())) {
            if (auto parsed = parse_json(*plain)) opened_late[k] = std::move(parsed.value());
          }
        }
        sealed_after[k] = v;
        data[k] = std::move(v);
      }
      if (held_back)
        store_log()->warn("[STORE] Sealed values not updated in {}: no Secret Service key yet",
                          file_.filename().string());
      text = data.dump();
    } catch (const std::exception& e) {
      return std::string("Failed to save store: ") + e.what();
    }
  }
  if (text.size() > max_bytes_) {
    return "Failed to save store " + file_.string() + ": its " + std::to_string(text.size()) +
           " bytes are more than the " + std::to_string(max_bytes_) +
           " a store may hold; the file keeps its last contents";
  }
  if (auto s = writer(save_target(file_), text); !s) return "Failed to save store " + file_.string() + ": " + s.error();
  std::lock_guard lock(mu_);
  if (cipher_) {
    sealed_in_file_ = std::move(sealed_after);
    if (!sealed_in_file_.empty()) file_holds_sealed_ = true;
    for (auto& [k, v] : opened_late) {
      if (unopened_.erase(k) > 0) data_[k] = std::move(v);
    }
  }
  if (!held_back) saved_changes_ = std::max(saved_changes_, changes);
  return ok_status();
}

Status KeyValueStore::save_if_changed() {
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_changes_) return ok_status();
  }
  return save();
}

std::optional<Json> KeyValueStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
  unopened_.erase(key);
  ++changes_;
}

bool KeyValueStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

bool KeyValueStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  const bool had_sealed = unopened_.erase(key) > 0;
  const bool removed = data_.erase(key) > 0;
  if (removed || had_sealed) ++changes_;
  return removed;
}

void KeyValueStore::clear() {
  std::lock_guard lock(mu_);
  data_ = Json::object();
  unopened_.clear();
  ++changes_;
}

void KeyValueStore::reset() {
  std::lock_guard lock(mu_);
  data_ = defaults_;
  unopened_.clear();
  ++changes_;
}

std::vector<std::string> KeyValueStore::unopened_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : unopened_) out.push_back(k);
  return out;
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

Json KeyValueStore::values() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (auto& [k, v] : data_.items()) out.push_back(v);
  return out;
}

Json KeyValueStore::entries() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (auto& [k, v] : data_.items()) out.push_back(Json::array({k, v}));
  return out;
}

std::size_t KeyValueStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

Json KeyValueStore::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

void KeyValueStore::set_writer(Writer w) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

KeyValueStore::Writer KeyValueStore::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

// ---- StoreComponent -------------------------------------------------------

Result<fs::path> resolve_store_path(const fs::path& dir, const std::string& path) {
  // Only a plain name: the page must not reach files outside the data directory.
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return Result<fs::path>::fail("Store path must be a plain file name: " + path);
  }
  return dir / path;
}

StoreComponent::StoreComponent(StoreOptions options) {
  set_commands(make_commands());
  if (!options.sealed_key_prefix.empty()) {
    cipher_ = std::make_shared<StoreCipher>(std::move(options.sealed_key_prefix), std::move(options.secrets));
  }
}

void StoreComponent::setup(App&) {}

std::vector<fs::path> kept_aside_folders(const App& app, const fs::path& file) {
  return {file.parent_path(), app.log_dir().parent_path(),
          fs::path(g_get_user_runtime_dir()) / app.config().identifier};
}

fs::path kept_aside_path(const fs::path& folder, const fs::path& file, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return folder / (file.filename().string() + ".unsaved-" + stamp);
}

std::vector<fs::path> kept_aside_copies(const App& app, const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".unsaved-";
  for (const auto& folder : kept_aside_folders(app, file)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0 && it->is_regular_file(ec)) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void StoreComponent::on_run_event(App& app, RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  std::vector<std::shared_ptr<KeyValueStore>> stores;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, store] : stores_) stores.push_back(store);
  }
  for (auto& store : stores) {
    // The text the failed save meant to write (sealed as it would be in the file).
    std::string unsaved;
    const auto writer = store->writer();
    store->set_writer([&unsaved, writer](const fs::path& path, const std::string& text) {
      auto s = writer(path, text);
      if (!s) unsaved = text;
      return s;
    });
    auto s = store->save_if_changed();
    store->set_writer(writer);
    if (s) continue;
    store_log()->error("[STORE] Save at exit failed: {}", s.error());
    event.fail_exit(kExitCodeUnsaved);
    if (unsaved.empty()) continue;
    const auto now = std::chrono::system_clock::now();
    bool kept = false;
    for (const auto& folder : kept_aside_folders(app, store->path())) {
      const fs::path aside = kept_aside_path(folder, store->path(), now);
      if (auto s = write_file_atomically(aside, unsaved); !s) {
        store_log()->error("[STORE] The unsaved contents of {} could not be kept in {}: {}",
                           store->path().filename().string(), folder.string(), s.error());
        continue;
      }
      store_log()->error("[STORE] The unsaved contents of {} are kept in {}", store->path().filename().string(),
                         aside.string());
      kept = true;
      break;
    }
    if (!kept) store_log()->error("[STORE] The unsaved contents of {} are lost", store->path().filename().string());
  }
}

Result<std::shared_ptr<KeyValueStore>> StoreComponent::open(App& app, const std::string& path, Json defaults,
                                                            bool auto_save) {
  using R = Result<std::shared_ptr<KeyValueStore>>;
  auto resolved = resolve_store_path(app.data_dir(), path);
  if (!resolved) return R::fail(resolved.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = stores_.find(resolved.value()); it != stores_.end()) return it->second;
  }
  remove_stale_temporaries(resolved.value());
  if (auto target = save_target(resolved.value()); target != resolved.value()) remove_stale_temporaries(target);
  for (const auto& kept : kept_aside_copies(app, resolved.value())) {
    store_log()->warn("[STORE] Changes that could not be saved when the app last ended are kept in {}", kept.string());
  }
  auto store = std::make_shared<KeyValueStore>(resolved.value(), std::move(defaults), auto_save, cipher_);
  // A failed read is not cached, so the next open reads the file again.
  if (auto s = store->reload(); !s) return R::fail(s.error());
  std::lock_guard lock(mu_);
  auto [it, inserted] = stores_.emplace(resolved.value(), store);
  return it->second;
}

std::shared_ptr<KeyValueStore> StoreComponent::find(App& app, const std::string& path) {
  auto resolved = resolve_store_path(app.data_dir(), path);
  if (!resolved) return nullptr;
  std::lock_guard lock(mu_);
  auto it = stores_.find(resolved.value());
  return it == stores_.end() ? nullptr : it->second;
}

std::uint64_t StoreComponent::rid_for(App& app, const std::shared_ptr<KeyValueStore>& store) {
  std::lock_guard lock(mu_);
  // Hand out the same id while the page still holds it; a reloaded page has a
  // fresh resource table and gets a new one.
  if (auto it = rids_.find(store.get()); it != rids_.end()) {
    if (app.resources().get<void>(it->second).get() == store.get()) return it->second;
  }
  std::uint64_t rid = app.resources().add(store);
  rids_[store.get()] = rid;
  return rid;
}

std::shared_ptr<KeyValueStore> StoreComponent::from_rid(App& app, std::uint64_t rid) {
  auto object = app.resources().get<void>(rid);
  if (!object) return nullptr;
  std::lock_guard lock(mu_);
  // The table is untyped: accept the id only if it names one of our stores.
  for (auto& [path, store] : stores_) {
    if (store.get() == object.get()) return store;
  }
  return nullptr;
}

void StoreComponent::after_change(App& app, const std::shared_ptr<KeyValueStore>& store) {
  if (!store->auto_save() || !store->claim_auto_save()) return;
  app.spawn_task([store] {
    store->release_auto_save();
    if (auto s = store->save(); !s) store_log()->error("[STORE] Automatic save failed: {}", s.error());
  });
}

CommandTable StoreComponent::make_commands() {
  using Store = std::shared_ptr<KeyValueStore>;
  using OnStore = void (*)(StoreComponent&, App&, const Store&, const InvocationPtr&);
  using OnKey = void (*)(StoreComponent&, App&, const Store&, const std::string&, const InvocationPtr&);
  // Every command but load and get_store names an open store by {rid}.
  auto on_store = [this](OnStore run) {
    return [this, run](App& app, const InvocationPtr& call) {
      auto rid = args::u64(*call, "rid");
      if (!rid) return call->reject(rid.error());
      auto store = from_rid(app, rid.value());
      if (!store) return call->reject("Store with resource id " + std::to_string(rid.value()) + " not found");
      run(*this, app, store, call);
    };
  };
  auto on_key = [this](OnKey run) {
    return [this, run](App& app, const InvocationPtr& call) {
      auto rid = args::u64(*call, "rid");
      if (!rid) return call->reject(rid.error());
      auto store = from_rid(app, rid.value());
      if (!store) return call->reject("Store with resource id " + std::to_string(rid.value()) + " not found");
      auto key = args::text(*call, "key");
      if (!key) return call->reject(key.error());
      run(*this, app, store, key.value(), call);
    };
  };
  return {
      {"load", RunsOn::Main, [this](App& app, const InvocationPtr& call) { load(app, call); }},
      {"get_store", RunsOn::Main,
       [this](App& app, const InvocationPtr& call) {
         auto path = args::text(*call, "path");
         if (!path) return call->reject(path.error());
         auto store = find(app, path.value());
         call->resolve(store ? Json(rid_for(app, store)) : Json(nullptr));
       }},
      {"set", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             if (auto s = reject_missing(*call, "value"); !s) return call->reject(s.error());
             store->set(key, call->args()["value"]);
             self.after_change(app, store);
             call->resolve();
           })},
      {"get", RunsOn::Main,
       on_key([](StoreComponent&, App&, const Store& store, const std::string& key, const InvocationPtr& call) {
         auto v = store->get(key);
         call->resolve(Json::array({v ? *v : Json(nullptr), v.has_value()}));
       })},
      {"has", RunsOn::Main,
       on_key([](StoreComponent&, App&, const Store& store, const std::string& key, const InvocationPtr& call) {
         call->resolve(store->has(key));
       })},
      {"delete", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             bool removed = store->erase(key);
             if (removed) self.after_change(app, store);
             call->resolve(removed);
           })},
      {"clear", RunsOn::Main,
       on_store([](StoreComponent& self, App& app, const Store& store, const InvocationPtr& call) {
         store->clear();
         self.after_change(app, store);
         call->resolve();
       })},
      {"reset", RunsOn::Main,
       on_store([](StoreComponent& self, App& app, const Store& store, const InvocationPtr& call) {
         store->reset();
         self.after_change(app, store);
         call->resolve();
       })},
      {"keys", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(Json(store->keys()));
       })},
      {"values", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(store->values());
       })},
      {"entries", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(store->entries());
       })},
      {"length", RunsOn::Main, on_store([](StoreComponent&, App&, const Store& store, const InvocationPtr& call) {
         call->resolve(static_cast<std::uint64_t>(store->length()));
       })},
      // Disk work, and answered only once the file is in place.
      {"reload", RunsOn::Main, on_store([](StoreComponent&, App& app, const Store& store, const InvocationPtr& call) {
         app.spawn_task([store, call] { answer(call, store->reload()); });
       })},
      {"save", RunsOn::Main, on_store([](StoreComponent&, App& app, const Store& store, const InvocationPtr& call) {
         app.spawn_task([store, call] { answer(call, store->save()); });
       })},
  };
}

void StoreComponent::load(App& app, const InvocationPtr& call) {
  auto path = args::text(*call, "path");
  if (!path) return call->reject(path.error());
  Json defaults = Json::object();
  bool auto_save = false;
  if (call->args().contains("options") && !call->args()["options"].is_null()) {
    const Json& options = call->args()["options"];
    auto invalid = [&](const std::string& why) {
      call->reject("invalid args `options` for command `" + call->command() + "`: " + why);
    };
    if (!options.is_object()) return invalid("expected an object");
    if (options.contains("defaults") && !options["defaults"].is_null()) {
      if (!options["defaults"].is_object()) return invalid("`defaults` must be an object");
      defaults = options["defaults"];
    }
    if (options.contains("autoSave")) {
      const Json& a = options["autoSave"];
      if (a.is_boolean()) auto_save = a.get<bool>();
      else if (a.is_number()) auto_save = true;
      else if (!a.is_null()) return invalid("`autoSave` must be a boolean or a number");
    }
  }
  // Reading the file is disk work: keep it off the main thread.
  app.spawn_task([this, &app, call, p = path.value(), defaults = std::move(defaults), auto_save]() mutable {
    auto store = open(app, p, std::move(defaults), auto_save);
    if (!store) {
      // The file is left as it is; the page is told and decides what to do.
      store_log()->error("[STORE] Could not open store: {}", store.error());
      return call->reject(store.error());
    }
    call->resolve(rid_for(app, store.value()));
  });
}

}  // namespace fw
