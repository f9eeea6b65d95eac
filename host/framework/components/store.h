#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/components/store_files.h"
#include "framework/components/store_format.h"
#include "framework/components/store_json.h"
#include "framework/components/store_kinds.h"
#include "framework/components/store_secret.h"
#include "framework/components/store_text.h"
#include "framework/json.h"
#include "framework/result.h"

namespace fw {

class App;

// One key-value file kept in memory; values are JSON (the page stores text).
// Thread-safe. Saves are serialized and each one writes a snapshot taken after
// the previous save finished, so an older snapshot never lands after a newer.
// With a cipher, the keys it covers hold sealed values in the file and plain
// ones in memory; reload() and save() may then wait on the secret service, so
// they run on workers (or before the page loads).
class KeyValueStore {
 public:
  using Writer = std::function<Status(const std::filesystem::path&, const ContentsWriter&)>;

  KeyValueStore(std::filesystem::path file, Json defaults, bool auto_save = false,
                std::shared_ptr<StoreCipher> cipher = nullptr, std::size_t max_bytes = kMaxStoreBytes);

  const std::filesystem::path& path() const { return file_; }
  bool auto_save() const { return auto_save_; }

  // Replaces memory with the file's contents over the defaults. A missing
  // file gives the defaults; unreadable or invalid contents fail and leave
  // memory unchanged.
  Status reload();
  // Given the contents of a save that failed, while the save still holds
  // them: sealed as the file would hold them, streamed, and not bounded as
  // the file is, since they are for the user to recover.
  using Keeper = std::function<void(const ContentsWriter&)>;

  // Refuses, leaving the file as it is, contents larger than the bound. A
  // sealed value that has no key to seal it is held back (the file keeps
  // what it held for it, the rest is saved) and fails the save; with
  // `for_keys`, only a value of those keys held back fails it.
  // `keep`, when given, is this save's alone: a failed write of the file, or
  // its refusal, hands it the contents.
  Status save(const std::optional<std::vector<std::string>>& for_keys = std::nullopt, const Keeper& keep = {});
  // Saves only when memory changed since the file was last read or written.
  Status save_if_changed(const Keeper& keep = {});
  // `save`, unless memory is unchanged since the file, which exists, was last
  // read or written.
  Status save_unless_saved(const std::optional<std::vector<std::string>>& for_keys = std::nullopt);

  std::optional<Json> get(const std::string& key) const;
  // The stored value itself, shared: no copy of a large value, unless it is
  // held as a text of pieces (see find_text).
  std::shared_ptr<const Json> find(const std::string& key) const;
  // A text of kTextBufferBytes or more is held as shared pieces, those read
  // from the file left there until needed; none for any other value.
  std::shared_ptr<const TextRope> find_text(const std::string& key) const;
  void set(const std::string& key, Json value);
  // Replaces the text of `key` with `text` only while it is still
  // `expected` (the same shared value or text found before); false when it
  // changed meanwhile.
  bool replace_text(const std::string& key, const void* expected, TextRope text);
  bool has(const std::string& key) const;
  bool erase(const std::string& key);
  void clear();
  void reset();  // back to the defaults
  std::vector<std::string> keys() const;
  Json values() const;   // array
  Json entries() const;  // array of [key, value]
  std::size_t length() const;
  Json snapshot() const;

  void set_writer(Writer w);  // tests
  Writer writer() const;

  // Sealed values this process cannot open: absent for readers, written back
  // untouched until their key is set or deleted.
  std::vector<std::string> unopened_keys() const;

  // Auto-save coalescing: true when the caller should schedule a save.
  bool claim_auto_save() { return !auto_save_pending_.exchange(true); }
  void release_auto_save() { auto_save_pending_.store(false); }

 private:
  const std::filesystem::path file_;
  const Json defaults_;
  const bool auto_save_;
  const std::shared_ptr<StoreCipher> cipher_;
  const std::size_t max_bytes_;
  // Values are shared, never changed in place: a save takes them as they
  // are at its start without copying them, and dumps them outside the lock.
  struct Entry {
    std::string key;
    std::shared_ptr<const Json> value;  // or, for a large text:
    std::shared_ptr<const TextRope> text;
    // The same text before a save moved its pieces to the new file: a
    // splice made for it still applies.
    std::weak_ptr<const TextRope> moved_from = {};
  };
  using Entries = std::vector<Entry>;
  static std::shared_ptr<const Json> json_of(const Entry& entry);
  // The one rule for the form a value takes: a text of kTextBufferBytes or
  // more is held as pieces, anything else as a shared value.
  static Entry entry_of(std::string key, Json value);
  static Entry entry_of(std::string key, TextRope text);
  // What one save writes: the shared values as they were at its start (no
  // value copied), and what sealing made of the covered ones.
  struct SaveJob {
    Writer writer;
    Entries data;
    std::uint64_t changes = 0;
    std::map<std::string, Json> unopened, sealed_before;
    bool holds_sealed = false;
    std::map<std::string, Json> sealed_after, opened_late;
    std::vector<std::string> held_back;
    // Where each piece of a large text landed in the file, and whether as it is.
    std::vector<std::vector<LandedPiece>> landed;
    std::size_t total = 0;
  };
  // What a read of the file holds sealed, opened where a key opens it.
  struct Opened {
    std::map<std::string, Json> unopened, sealed_texts;
    bool held_in_the_clear = false;
  };
  Opened open_sealed(Json& values, const std::set<std::string>& in_file) const;
  Status finish_save(SaveJob& job, const std::optional<std::vector<std::string>>& for_keys);
  struct PrivateCopy {
    std::shared_ptr<const TextSource> source;
    Status contents;  // failed: the save fails
    Status file;      // failed: the save goes without a private copy
  };
  Status seal_for_save(SaveJob& job) const;
  // Refused past `bound` (the file's is max_bytes_).
  Status dump(SaveJob& job, const std::function<Status(std::string_view)>& put, std::size_t bound) const;
  Status write_job(SaveJob& job);
  PrivateCopy private_copy_of(SaveJob& job) const;
  // Where a saved text's piece is read from next: a private file, never the
  // user's (none: where it was).
  struct TextPlace {
    std::shared_ptr<const TextSource> source;
    std::uint64_t offset;
  };
  static std::size_t text_files_of(const SaveJob& job);
  void keep_added_texts(const SaveJob& job);
  void take_texts_from(const std::vector<std::vector<std::optional<TextPlace>>>& places, const SaveJob& job);
  static Entries entries_of(Json object);
  // Each key and its value, in order, as the values are now.
  void each_value(const std::function<void(const std::string&, Json)>& take) const;
  Entries::iterator at(const std::string& key);
  Entries::const_iterator at(const std::string& key) const;

  mutable std::mutex mu_;
  Entries data_;
  std::uint64_t changes_ = 0;        // bumped by every change of memory
  std::uint64_t saved_changes_ = 0;  // changes_ as the file last held it
  std::map<std::string, Json> unopened_;
  std::map<std::string, Json> sealed_in_file_;  // the sealed texts the file holds, by key
  bool file_holds_sealed_ = false;              // once true, covered values never go out in the clear
  std::mutex save_mu_;
  Writer writer_;
  std::atomic<bool> auto_save_pending_{false};
};

// Component "store": one store per resolved path for the life of the
// process; the page refers to an opened store by resource id. Paths are bare
// file names inside App::data_dir().
//
// Commands (rid: u64 resource id from load/get_store):
//   load {path, options?:{defaults?: object, autoSave?: bool|number}} -> rid
//   get_store {path} -> rid, or null when that path was never loaded
//   set {rid, key, value} -> null          get {rid, key} -> [value|null, exists]
//   splice {rid, key, baseLength, parts: [[start, length] | text]} -> null:
//     the key's text, baseLength UTF-16 units long, becomes its ranges
//     [start, start + length) (in UTF-16 units) and the texts, in order
//     (fails when it is not that text)
//     (a text of kTextBufferBytes or more: [null, true, buffer token], the
//     text's UTF-8 in the buffer, where the page's channel takes buffers)
//   has {rid, key} -> bool                 delete {rid, key} -> bool
//   clear {rid} / reset {rid} -> null      keys / values / entries {rid} -> array
//   length {rid} -> u64                    reload {rid} -> null
//   save {rid, keys?: [text]} -> null: fails when a sealed value is held back
//     (of `keys`, when given), though the rest is saved
struct StoreOptions {
  // Values of keys starting with this are kept encrypted in the file (empty:
  // none), with a key held by `secrets`.
  std::string sealed_key_prefix;
  std::shared_ptr<SecretService> secrets;
  // The bound on each store's file (tests make it small).
  std::size_t max_bytes = kMaxStoreBytes;
};

class StoreComponent : public Component {
 public:
  StoreComponent() : StoreComponent(StoreOptions{}) {}
  explicit StoreComponent(StoreOptions options);
  std::string name() const override { return "store"; }
  // At exit, saves what the page changed but did not save: a page that never
  // finished its shutdown must not cost those changes. When that save fails,
  // the text it meant to write is kept beside the store (kept_aside_path) and
  // the exit fails with kExitCodeUnsaved.
  void on_run_event(App& app, RunEvent& event) override;

  // The store for a bare file name, read from disk the first time.
  Result<std::shared_ptr<KeyValueStore>> open(App& app, const std::string& path, Json defaults = Json::object(),
                                              bool auto_save = false);
  std::shared_ptr<KeyValueStore> find(App& app, const std::string& path);

 private:
  CommandTable make_commands();
  void load(App& app, const InvocationPtr& call);
  // A large text's one path: read by the page's process from where its
  // pieces lie.
  void get(App& app, const std::shared_ptr<KeyValueStore>& store, const std::string& key, const InvocationPtr& call);
  void splice(App& app, const std::shared_ptr<KeyValueStore>& store, const std::string& key, const InvocationPtr& call);
  void save(App& app, const std::shared_ptr<KeyValueStore>& store, const InvocationPtr& call);
  std::uint64_t rid_for(App& app, const std::shared_ptr<KeyValueStore>& store);
  std::shared_ptr<KeyValueStore> from_rid(App& app, std::uint64_t rid);
  void after_change(App& app, const std::shared_ptr<KeyValueStore>& store);
  // Keeps `contents` beside the store (or in a folder after it), the newest
  // few only; where, or none.
  std::optional<std::filesystem::path> keep_aside(App& app, const KeyValueStore& store, const ContentsWriter& contents,
                                                  std::chrono::system_clock::time_point now);
  // Removes the copies this run kept of `store`, once it saved whole since.
  void forget_kept_copies(const KeyValueStore& store);

  std::shared_ptr<StoreCipher> cipher_;
  std::size_t max_bytes_;
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores_;
  std::map<const KeyValueStore*, std::uint64_t> rids_;
  std::map<const KeyValueStore*, std::vector<std::filesystem::path>> kept_this_run_;
};

// Kept copies of a store's failed saves at exit beyond this many, the
// oldest first, are removed.
inline constexpr std::size_t kMaxKeptCopies = 3;

// The exit code of a process whose last save failed.
inline constexpr int kExitCodeUnsaved = 1;

// Where the text of a store's failed save at exit is kept: beside it, as
// "<name>.unsaved-<UTC time>", or, when its folder takes no writes (full,
// read-only), in the app's state folder, else its runtime folder.
std::vector<std::filesystem::path> kept_aside_folders(const App& app, const std::filesystem::path& file);
std::filesystem::path kept_aside_path(const std::filesystem::path& folder, const std::filesystem::path& file,
                                      std::chrono::system_clock::time_point when);
// The copies kept for `file` in those folders, oldest first. The next open of
// the store logs each one.
std::vector<std::filesystem::path> kept_aside_copies(const App& app, const std::filesystem::path& file);

// A bare file name inside `dir`, or the refusal text.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& dir, const std::string& path);

}  // namespace fw
