/*
 * Keeps a store's entries in memory, each as a JSON value or, for a string of kTextBufferBytes or
 * more, as a rope whose pieces may still lie in a file. reload() reads the store file over the
 * defaults and swaps the result in; the editing methods then change the table and raise changes_,
 * which reload() levels with saved_changes_. mu_ guards the table, while the values behind it are
 * shared and constant, so readers copy an entry under the lock and read its text after releasing
 * it. Once a save has written the texts elsewhere, take_texts_from() points the ropes there.
 */
#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "framework/components/log.h"
#include "framework/components/store.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

}  // namespace

// Takes the object by value so that its members can be moved out instead of copied. Anything but
// an object gives an empty table.
KeyValueStore::Entries KeyValueStore::entries_of(Json object) {
  Entries out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (auto& [k, v] : object.items()) out.push_back(entry_of(k, std::move(v)));
  return out;
}

// An entry holds either a JSON value or a rope, and size alone decides which: a string of exactly
// kTextBufferBytes bytes already becomes a rope.
KeyValueStore::Entry KeyValueStore::entry_of(std::string key, Json value) {
  if (value.is_string() && value.get_ref<const std::string&>().size() >= kTextBufferBytes)
    return entry_of(std::move(key), TextRope(std::move(value.get_ref<std::string&>())));
  return {std::move(key), std::make_shared<const Json>(std::move(value)), nullptr};
}

// A rope that has shrunk below the limit is flattened back to JSON, so a text of a given size has
// the same form whichever overload built it.
KeyValueStore::Entry KeyValueStore::entry_of(std::string key, TextRope text) {
  if (text.bytes() >= kTextBufferBytes)
    return {std::move(key), nullptr, std::make_shared<const TextRope>(std::move(text))};
  auto flat = text.flatten();
  // A small text whose bytes cannot be read again has no value to hold.
  if (!flat) return {std::move(key), nullptr, nullptr};
  return {std::move(key), std::make_shared<const Json>(std::move(flat.value())), nullptr};
}

// A linear search. The caller holds mu_, and the iterator is good only until the lock is released
// or data_ changes.
KeyValueStore::Entries::iterator KeyValueStore::at(const std::string& key) {
  return std::find_if(data_.begin(), data_.end(), [&](const Entry& e) { return e.key == key; });
}

KeyValueStore::Entries::const_iterator KeyValueStore::at(const std::string& key) const {
  return std::find_if(data_.begin(), data_.end(), [&](const Entry& e) { return e.key == key; });
}

// Does not read the file: until reload() runs, the table holds the defaults alone. Defaults that
// are not an object count as an empty one.
KeyValueStore::KeyValueStore(fs::path file, Json defaults, bool auto_save, std::shared_ptr<StoreCipher> cipher,
                             std::size_t max_bytes)
    : file_(std::move(file)),
      defaults_(defaults.is_object() ? std::move(defaults) : Json::object()),
      auto_save_(auto_save),
      cipher_(std::move(cipher)),
      max_bytes_(max_bytes),
      data_(entries_of(defaults_)),
      writer_([](const fs::path& p, const ContentsWriter& contents) { return write_file_atomically(p, contents); }) {}

// Replaces the whole table, so values set since the last save are dropped. A failed read returns
// before anything is touched and leaves the old table in place.
Status KeyValueStore::reload() {
  Json next = defaults_;
  std::map<std::string, std::shared_ptr<const TextRope>> texts;
  std::set<std::string> in_file;
  {
    const auto started = std::chrono::steady_clock::now();
    auto read = read_store_members(file_, max_bytes_);
    if (!read) return Status::fail(read.error(), read.kind());
    if (read.value()) {
      for (auto& member : *read.value()) {
        in_file.insert(member.key);
        if (member.text) {
          next[member.key] = nullptr;  // its place, among the defaults
          texts[member.key] = std::move(member.text);
        } else {
          next[member.key] = std::move(member.value);
          // When a file names a key twice the later member wins. Without this erase, an earlier
          // large text would overwrite the later small value in the loop below.
          texts.erase(member.key);
        }
      }
    }
    store_log()->debug("[STORE] Read {} in {} ms", file_.filename().string(), ms_since(started));
  }
  // Done before mu_ is taken, because fetching the cipher's key may block on D-Bus and would hold
  // up every reader.
  Opened opened = cipher_ ? open_sealed(next, in_file) : Opened{};
  Entries entries = entries_of(std::move(next));
  // Puts each large text in the position its null was keeping.
  for (auto& entry : entries) {
    if (auto it = texts.find(entry.key); it != texts.end()) entry = {entry.key, nullptr, it->second};
  }
  std::lock_guard lock(mu_);
  data_ = std::move(entries);
  unopened_ = std::move(opened.unopened);
  if (!opened.sealed_texts.empty()) file_holds_sealed_ = true;
  sealed_in_file_ = std::move(opened.sealed_texts);
  // Equal counters mean the table matches the file. With changes_ at 7, both become 7; a value
  // found in the clear then makes changes_ 8 and leaves one change to save.
  saved_changes_ = changes_;
  // A value the file holds in the clear is a change the next save seals.
  if (opened.held_in_the_clear) ++changes_;
  return ok_status();
}

// Call it without mu_, since flattening a rope may read a file. The entry must have a value or a
// text; set() and replace_text() let no other into the table. An unreadable text gives null, which
// get() reports as absent.
std::shared_ptr<const Json> KeyValueStore::json_of(const Entry& entry) {
  if (entry.value) return entry.value;
  auto flat = entry.text->flatten();
  if (!flat) {
    store_log()->error("[STORE] The text of {} could not be read: {}", entry.key, flat.error());
    return nullptr;
  }
  return std::make_shared<const Json>(std::move(flat.value()));
}

// places[e][i] tells where piece i of entry e now lies; a piece without a place keeps its old
// source. The result replaces the entry's rope, so the old sources can be released when nobody
// else holds them.
void KeyValueStore::take_texts_from(const std::vector<std::vector<std::optional<TextPlace>>>& places,
                                    const SaveJob& job) {
  for (std::size_t e = 0; e < job.data.size(); ++e) {
    const auto& entry = job.data[e];
    if (!entry.text || places[e].size() != entry.text->pieces().size()) continue;
    TextRope moved;
    bool whole = true;
    for (std::size_t i = 0; whole && i < places[e].size(); ++i) {
      TextPiece piece = entry.text->pieces()[i];
      if (const auto& place = places[e][i]) {
        piece.source = place->source;
        piece.offset = place->offset;
      }
      // Appending may also merge pieces that now lie side by side: bytes 0 to 100 and 100 to 150
      // of the same source become one piece. If it fails, the entry simply keeps its old rope.
      whole = static_cast<bool>(moved.append(std::move(piece)));
    }
    if (!whole) continue;
    std::shared_ptr<const TextRope> replaced;  // released outside the lock
    std::lock_guard lock(mu_);
    // Only a text still as it was saved: a later one saves itself.
    if (auto it = at(entry.key); it != data_.end() && it->text == entry.text) {
      // Callers may still hold the rope's old address as their expected version. Remembering it
      // lets replace_text() accept them, as the text itself has not changed.
      it->moved_from = it->text;
      replaced = std::move(it->text);
      it->text = std::make_shared<const TextRope>(std::move(moved));
    }
  }
}

std::optional<Json> KeyValueStore::get(const std::string& key) const {
  auto value = find(key);
  if (!value) return std::nullopt;
  return *value;
}

// A small value is shared with the table, but a large text is flattened anew on each call. The
// address of such a copy is no use as `expected` in replace_text(); find_text() gives one that is.
std::shared_ptr<const Json> KeyValueStore::find(const std::string& key) const {
  Entry found;
  {
    std::lock_guard lock(mu_);
    auto it = at(key);
    if (it == data_.end()) return nullptr;
    found = *it;
  }
  return json_of(found);
}

// Null both for a missing key and for a value kept as JSON.
std::shared_ptr<const TextRope> KeyValueStore::find_text(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = at(key);
  return it == data_.end() ? nullptr : it->text;
}

void KeyValueStore::set(const std::string& key, Json value) {
  Entry entry = entry_of(key, std::move(value));
  Entry replaced;  // released outside the lock
  std::lock_guard lock(mu_);
  // A key with an unopened sealed value skips the equality test below: matching what the table
  // shows says nothing about the sealed value, which the new one must still replace. Large texts
  // are not compared either and count as changed.
  if (auto it = at(key); it != data_.end()) {
    // The same small value again is no change: a page that writes its state
    // back at start must not rewrite a store of hundreds of MB for it.
    if (entry.value && it->value && !unopened_.count(key) && *it->value == *entry.value) return;
    replaced = std::move(*it);
    *it = std::move(entry);
  } else {
    data_.push_back(std::move(entry));
  }
  unopened_.erase(key);
  ++changes_;
}

// Swaps the text in only if the key still holds the version the caller saw, told by its address,
// and otherwise returns false and changes nothing.
bool KeyValueStore::replace_text(const std::string& key, const void* expected, TextRope text) {
  Entry entry = entry_of(key, std::move(text));
  if (!entry.value && !entry.text) return false;
  Entry replaced;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = at(key);
  // A null `expected` must be ruled out first, because the unused pointer of an entry and an
  // expired moved_from are null too and would match it. Only the latest move is remembered.
  const bool same = it != data_.end() && expected != nullptr &&
                    (it->value.get() == expected || it->text.get() == expected ||
                     (it->text && it->moved_from.lock().get() == expected));
  if (!same) return false;
  replaced = std::move(*it);
  *it = std::move(entry);
  unopened_.erase(key);
  ++changes_;
  return true;
}

bool KeyValueStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return at(key) != data_.end();
}

// Erasing a key that has only an unopened sealed value returns false, yet counts as a change.
bool KeyValueStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  const bool had_sealed = unopened_.erase(key) > 0;
  auto it = at(key);
  const bool removed = it != data_.end();
  if (removed) data_.erase(it);
  if (removed || had_sealed) ++changes_;
  return removed;
}

void KeyValueStore::clear() {
  std::lock_guard lock(mu_);
  data_.clear();
  unopened_.clear();
  ++changes_;
}

// Goes back to the defaults, where clear() leaves the table empty. Both also forget the unopened
// sealed values.
void KeyValueStore::reset() {
  Entries defaults = entries_of(defaults_);
  std::lock_guard lock(mu_);
  data_ = std::move(defaults);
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
  for (const auto& e : data_) out.push_back(e.key);
  return out;
}

// Works on a copy of the entries, so `take` may call back into the store; changes made meanwhile
// are not seen.
void KeyValueStore::each_value(const std::function<void(const std::string&, Json)>& take) const {
  Entries data;
  {
    std::lock_guard lock(mu_);
    data = data_;
  }
  // Read outside the lock: a large text's pieces are read from its file.
  for (const auto& e : data) {
    auto value = json_of(e);
    // An unreadable text is passed on as null rather than skipped, so values() and entries() keep
    // one element per entry.
    take(e.key, value ? *value : Json(nullptr));
  }
}

Json KeyValueStore::values() const {
  Json out = Json::array();
  each_value([&](const std::string&, Json value) { out.push_back(std::move(value)); });
  return out;
}

Json KeyValueStore::entries() const {
  Json out = Json::array();
  each_value([&](const std::string& key, Json value) { out.push_back(Json::array({key, std::move(value)})); });
  return out;
}

std::size_t KeyValueStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

Json KeyValueStore::snapshot() const {
  Json out = Json::object();
  each_value([&](const std::string& key, Json value) { out[key] = std::move(value); });
  return out;
}

void KeyValueStore::set_writer(Writer w) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

// Returns a copy, so the caller can run the writer without holding mu_.
KeyValueStore::Writer KeyValueStore::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

}  // namespace fw
