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
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/components/store_files.h"
#include "framework/components/store_kinds.h"
#include "framework/components/store_secret.h"
#include "framework/components/store_text.h"
#include "framework/json.h"
#include "framework/result.h"

namespace fw {

class App;

// The top-level members named in `keys` of a store file whose values are JSON
// strings, decoded; other members are stepped over without being parsed, so a
// large store costs one read, not a JSON tree of it. Fails like
// read_regular_file; empty when the file is missing or not a JSON object.
Result<std::optional<std::map<std::string, std::string>>> read_top_level_strings(const std::filesystem::path& file,
                                                                                 const std::vector<std::string>& keys,
                                                                                 std::size_t max_bytes);

// The text of a JSON string token (quotes included), decoded in one pass;
// none where the JSON parser would refuse it. Its counterpart escapes text
// as the JSON serializer does (without the quotes).
std::optional<std::string> decode_json_string(std::string_view token);
void escape_json_chars(std::string_view text, std::string& out);

// The members of a store file's JSON object, in order (a repeated member
// keeps its first place and its last value), or why it is not one.
Result<std::vector<std::pair<std::string, Json>>> parse_store_object(std::string_view text);

// Where a save of `file` must land: through a symlink to its target, so the
// link stays a link.
std::filesystem::path save_target(const std::filesystem::path& file);

// Removes what an interrupted save of `file` left beside it.
void remove_stale_temporaries(const std::filesystem::path& file);

// The one bound on a store file, for reading and for saving alike, so the app
// never writes a file it would then refuse to open. It exists to refuse
// special files and runaway growth, not a user's image Notes (a 4K screenshot
// is 5-13 MB, a third more as a data URL): 1 GiB holds a hundred and more of
// them and stays well below the 2 GiB a JavaScript string can hold, which the
// page needs for its Notes as one text.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{1} << 30;

// A text value at least this large reaches the page through shared memory:
// the script channel takes seconds for what this takes a fraction of one.
inline constexpr std::size_t kTextBufferBytes = std::size_t{1} << 20;

// Where a saved text's piece landed in the file, and whether as it is.
struct LandedPiece {
  std::size_t offset;
  bool verbatim;
};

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
  // Refuses, leaving the file as it is, contents larger than the bound. A
  // sealed value that has no key to seal it is held back (the file keeps
  // what it held for it, the rest is saved) and fails the save; with
  // `for_keys`, only a value of those keys held back fails it.
  // `writer`, when given, writes this save alone in place of the store's.
  Status save(const std::optional<std::vector<std::string>>& for_keys = std::nullopt, const Writer& writer = {});
  // Saves only when memory changed since the file was last read or written.
  Status save_if_changed(const Writer& writer = {});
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
  // Replaces the value of `key` with `value` only while it is still
  // `expected` (the same shared value); false when it changed meanwhile.
  bool replace(const std::string& key, const std::shared_ptr<const Json>& expected, Json value);
  // The same for a text, with `expected` the value or text found before.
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
  struct SaveJob;
  struct PrivateCopy {
    std::shared_ptr<const TextSource> source;
    Status contents;  // failed: the save fails
    Status file;      // failed: the save goes without a private copy
  };
  Status seal_for_save(SaveJob& job) const;
  Status dump(SaveJob& job, const std::function<Status(std::string_view)>& put) const;
  Status write_job(SaveJob& job);
  PrivateCopy private_copy_of(SaveJob& job) const;
  // After a save, the large texts are read from its private copy when needed:
  // neither the old file nor the texts the page added stay held.
  void take_texts_from(const std::shared_ptr<const TextSource>& copy, const SaveJob& job);
  static Entries entries_of(Json object);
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
};

class StoreComponent : public Component {
 public:
  StoreComponent() : StoreComponent(StoreOptions{}) {}
  explicit StoreComponent(StoreOptions options);
  std::string name() const override { return "store"; }
  void setup(App& app) override;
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

// `parts` put together over `base` (UTF-8); none unless `base` is
// `base_units` long and every range lies in it on whole characters.
std::optional<std::string> splice_text(const std::string& base, std::uint64_t base_units,
                                       const std::vector<SplicePart>& parts);

// A bare file name inside `dir`, or the refusal text.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& dir, const std::string& path);

}  // namespace fw
