/*
 * Serves the page's key-value stores, each read from a file in the data directory, cached by path
 * and known to the page by a resource id. Commands arrive on the main thread, where shared
 * wrappers find the store and key; disk work and splices go to tasks that answer the call
 * themselves. mu_ guards the maps of open stores, ids and kept copies and is not held while a
 * store is read or saved. At exit changed stores are saved, and contents that cannot be saved are
 * written to a fallback folder.
 */
#include "framework/components/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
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

// Does not answer the call itself but returns the failure for the caller to reject with. A key
// that is present with a null value counts as given.
Status reject_missing(const Invocation& call, const char* key) {
  if (call.args().is_object() && call.args().contains(key)) return ok_status();
  return args::missing(call, key);
}

// A text's pieces as the page's process reads them: those in a file from it,
// the rest from one sealed memory file; none where that cannot be made.
std::optional<std::vector<BufferPart>> buffer_parts_of(const TextRope& text) {
  // The parts keep the order of the text, and several may share one descriptor. On success the
  // descriptors stay open in the result; on failure `fail` closes those opened so far. A text
  // without pieces gives an empty list, which is not a failure.
  std::vector<BufferPart> parts;
  // One descriptor for each source file, however many pieces lie in it.
  std::vector<std::pair<const TextSource*, int>> opened;
  int held = -1;
  std::uint64_t held_bytes = 0;
  const auto fail = [&](const std::string& why) -> std::optional<std::vector<BufferPart>> {
    store_log()->warn("[STORE] A large text could not be handed over as it lies: {}", why);
    for (auto& [source, fd] : opened) ::close(fd);
    if (held >= 0) ::close(held);
    return std::nullopt;
  };
  for (const auto& piece : text.pieces()) {
    if (piece.source->in_file()) {
      // Offsets are only valid in the file the pieces were taken from, so a changed file ends the
      // handover.
      if (auto s = piece.source->unchanged(); !s) return fail(s.error());
      auto it =
          std::find_if(opened.begin(), opened.end(), [&](const auto& o) { return o.first == piece.source.get(); });
      if (it == opened.end()) {
        auto fd = piece.source->reopen_read_only();
        if (!fd) return fail(fd.error());
        it = opened.insert(opened.end(), {piece.source.get(), fd.value()});
      }
      parts.push_back({it->second, piece.offset, piece.length});
      continue;
    }
    if (held < 0) {
      held = ::memfd_create("fw-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (held < 0) return fail(os_error("cannot make shared memory", errno));
    }
    if (auto s = piece.source->write_to(held, piece.offset, piece.length); !s) return fail(s.error());
    // Memory pieces lie one after another in the shared file. Pieces of 10 and 5 bytes with a file
    // piece between them get offsets 0 and 10.
    parts.push_back({held, held_bytes, piece.length});
    held_bytes += piece.length;
  }
  // Sealing comes after the last write, since no write succeeds after it. From then on the
  // receiver can neither change nor resize the contents, nor add or lift seals.
  if (held >= 0 && ::fcntl(held, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(os_error("cannot seal shared memory", errno));
  return parts;
}

}  // namespace

Result<fs::path> resolve_store_path(const fs::path& dir, const std::string& path) {
  // Only a plain name: the page must not reach files outside the data directory.
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return Result<fs::path>::fail("Store path must be a plain file name: " + path);
  }
  return dir / path;
}

StoreComponent::StoreComponent(StoreOptions options) : max_bytes_(options.max_bytes) {
  set_commands(make_commands());
  // Without a prefix cipher_ stays null, and the stores are opened with no cipher.
  if (!options.sealed_key_prefix.empty()) {
    cipher_ = std::make_shared<StoreCipher>(std::move(options.sealed_key_prefix), std::move(options.secrets));
  }
}

// The order is the order of preference: keep_aside takes the first folder that can be written.
// Searching uses the same list, so a copy is found again wherever it ended up.
std::vector<fs::path> kept_aside_folders(const App& app, const fs::path& file) {
  return {file.parent_path(), app.log_dir().parent_path(),
          fs::path(g_get_user_runtime_dir()) / app.config().identifier};
}

fs::path kept_aside_path(const fs::path& folder, const fs::path& file, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  // UTC with fixed-width fields, so sorting the names as text sorts them by time. Two copies of
  // one store made in the same second share a name.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return folder / (file.filename().string() + ".unsaved-" + stamp);
}

std::vector<fs::path> kept_aside_copies(const App& app, const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".unsaved-";
  for (const auto& folder : kept_aside_folders(app, file)) {
    std::error_code ec;
    // A missing or unreadable folder sets ec, which ends its loop without an exception and leaves
    // the other folders to be searched.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0 && it->is_regular_file(ec)) out.push_back(it->path());
    }
  }
  // Compares names without folders, so copies from different places form one list with the oldest
  // first; keep_aside relies on that when it removes the surplus.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  // Two entries of the folder list can be the same directory, which would list its copies twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void StoreComponent::on_run_event(App& app, RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  // The stores are collected under the lock but saved after it is released, because keep_aside and
  // forget_kept_copies lock mu_ themselves.
  std::vector<std::shared_ptr<KeyValueStore>> stores;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, store] : stores_) stores.push_back(store);
  }
  for (auto& store : stores) {
    // A failed save's contents are kept aside while the save still holds them
    // (sealed as they would be in the file), streamed like the save itself.
    // The keeping is this save's alone: workers may be saving meanwhile.
    bool to_keep = false;
    std::optional<fs::path> kept;
    const auto now = std::chrono::system_clock::now();
    auto saved = store->save_if_changed([&](const ContentsWriter& contents) {
      to_keep = true;
      kept = keep_aside(app, *store, contents, now);
    });
    if (saved) {
      forget_kept_copies(*store);
      continue;
    }
    store_log()->error("[STORE] Save at exit failed: {}", saved.error());
    // The exit code reports the failed save even when the contents could be kept aside, and the
    // loop goes on with the other stores.
    event.fail_exit(kExitCodeUnsaved);
    if (to_keep && !kept)
      store_log()->error("[STORE] The unsaved contents of {} are lost", store->path().filename().string());
  }
}

// Tries the folders in turn and returns the path of the first copy written, or nothing when every
// folder failed.
std::optional<fs::path> StoreComponent::keep_aside(App& app, const KeyValueStore& store, const ContentsWriter& contents,
                                                   std::chrono::system_clock::time_point now) {
  const std::string name = store.path().filename().string();
  for (const auto& folder : kept_aside_folders(app, store.path())) {
    const fs::path aside = kept_aside_path(folder, store.path(), now);
    if (auto kept_aside = write_file_atomically(aside, contents); !kept_aside) {
      store_log()->error("[STORE] The unsaved contents of {} could not be kept in {}: {}", name, folder.string(),
                         kept_aside.error());
      continue;
    }
    store_log()->error("[STORE] The unsaved contents of {} are kept in {}", name, aside.string());
    // Only the newest few: each holds the whole store.
    auto copies = kept_aside_copies(app, store.path());
    // The copies are sorted oldest first, so removal starts at the front. With 5 copies and a
    // limit of 3, indexes 0 and 1 go and three remain. Adding the limit to i avoids an unsigned
    // subtraction that would wrap when there are fewer copies than the limit.
    for (std::size_t i = 0; i + kMaxKeptCopies < copies.size(); ++i) {
      std::error_code ec;
      if (fs::remove(copies[i], ec)) store_log()->info("[STORE] Removed an older kept copy: {}", copies[i].string());
    }
    std::lock_guard lock(mu_);
    // Remembered by store, so that a later successful save removes just the copies made in this
    // run.
    kept_this_run_[&store].push_back(aside);
    return aside;
  }
  return std::nullopt;
}

// Runs after a successful save at exit or one asked for by the page. Copies left by earlier runs
// are not in the map and stay on disk.
void StoreComponent::forget_kept_copies(const KeyValueStore& store) {
  std::vector<fs::path> kept;
  {
    std::lock_guard lock(mu_);
    auto it = kept_this_run_.find(&store);
    if (it == kept_this_run_.end()) return;
    // The list is taken out under the lock and the files are removed after it. A copy that cannot
    // be removed stays on disk and is not tried again.
    kept = std::move(it->second);
    kept_this_run_.erase(it);
  }
  // What they hold has reached the store file since, with what came after.
  for (const auto& copy : kept) {
    std::error_code ec;
    if (fs::remove(copy, ec)) store_log()->info("[STORE] Saved since, so no longer kept: {}", copy.string());
  }
}

// Returns the cached store if the path is already open; the defaults and auto_save given then have
// no effect. Otherwise it clears leftover temporaries, warns about kept copies and reads the file.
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
  auto store = std::make_shared<KeyValueStore>(resolved.value(), std::move(defaults), auto_save, cipher_, max_bytes_);
  // A failed read is not cached, so the next open reads the file again.
  if (auto s = store->reload(); !s) return R::fail(s.error(), s.kind());
  std::lock_guard lock(mu_);
  // The lock was free during the read, so another task may have opened the same path meanwhile.
  // emplace then keeps the store that came first, and both callers get that one, so a path never
  // has two live stores in the map.
  auto [it, inserted] = stores_.emplace(resolved.value(), store);
  return it->second;
}

// Looks only among open stores and never reads a file. A path that is not a plain name gives null,
// just like one that is not open.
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
    // Comparing the object as well as the id matters, because in a fresh table the same number may
    // belong to something else.
    if (app.resources().get<void>(it->second).get() == store.get()) return it->second;
  }
  // Still under the lock, so two loads of one store finishing together get the same id.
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

// Starts a save only when the store has auto-save on and grants the claim. The caller does not
// wait for it, so a failure is logged and not reported to the page.
void StoreComponent::after_change(App& app, const std::shared_ptr<KeyValueStore>& store) {
  if (!store->auto_save() || !store->claim_auto_save()) return;
  app.spawn_task([store] {
    // Released before the save, so a change made while the file is being written can claim another
    // save. Released afterwards, such a change could go unsaved until the next one.
    store->release_auto_save();
    if (auto s = store->save(); !s) store_log()->error("[STORE] Automatic save failed: {}", s.error());
  });
}

// Builds the command rows from two wrappers: on_store resolves the rid, and on_key also reads the
// key. The handlers they take are plain function pointers and cannot capture, so the component is
// passed in as an argument.
CommandTable StoreComponent::make_commands() {
  using Store = std::shared_ptr<KeyValueStore>;
  using OnStore = void (*)(StoreComponent&, App&, const Store&, const InvocationPtr&);
  using OnKey = void (*)(StoreComponent&, App&, const Store&, const std::string&, const InvocationPtr&);
  // Every command but load and get_store names an open store by {rid}.
  // Null once the call is refused.
  auto store_of = [this](App& app, const InvocationPtr& call) -> Store {
    auto rid = args::u64(*call, "rid");
    if (!rid) {
      call->reject(rid.error());
      return nullptr;
    }
    auto store = from_rid(app, rid.value());
    if (!store) call->reject("Store with resource id " + std::to_string(rid.value()) + " not found");
    return store;
  };
  auto on_store = [this, store_of](OnStore run) {
    return [this, store_of, run](App& app, const InvocationPtr& call) {
      if (auto store = store_of(app, call)) run(*this, app, store, call);
    };
  };
  // Each failed step has already rejected the call when the wrapper returns, so a handler runs
  // only with a valid store and key and does not answer twice.
  auto on_key = [this, store_of](OnKey run) {
    return [this, store_of, run](App& app, const InvocationPtr& call) {
      auto store = store_of(app, call);
      if (!store) return;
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
         // A store that is not open is answered with null and not with an error, so the page can
         // ask before it loads.
         call->resolve(store ? Json(rid_for(app, store)) : Json(nullptr));
       }},
      {"set", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             // Must come before take_arg, which moves the value out of the call. A null value is
             // stored; a missing one is refused.
             if (auto s = reject_missing(*call, "value"); !s) return call->reject(s.error());
             // Moved, not copied: a value may be as large as the store.
             store->set(key, call->take_arg("value"));
             self.after_change(app, store);
             call->resolve();
           })},
      {"get", RunsOn::Main,
       on_key([](StoreComponent& self, App& app, const Store& store, const std::string& key,
                 const InvocationPtr& call) { self.get(app, store, key, call); })},
      // The walk over a large text runs off the main thread; the page waits
      // for the answer before it writes the key again.
      {"splice", RunsOn::Main,
       on_key([](StoreComponent& self, App& app, const Store& store, const std::string& key,
                 const InvocationPtr& call) { self.splice(app, store, key, call); })},
      {"has", RunsOn::Main,
       on_key([](StoreComponent&, App&, const Store& store, const std::string& key, const InvocationPtr& call) {
         call->resolve(store->has(key));
       })},
      {"delete", RunsOn::Main,
       on_key(
           [](StoreComponent& self, App& app, const Store& store, const std::string& key, const InvocationPtr& call) {
             bool removed = store->erase(key);
             // Deleting a key that was not there changes nothing and starts no save.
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
         // The task holds the store by shared pointer, so it stays alive until the answer is sent.
         app.spawn_task([store, call] { answer(call, store->reload()); });
       })},
      {"save", RunsOn::Main,
       on_store([](StoreComponent& self, App& app, const Store& store, const InvocationPtr& call) {
         self.save(app, store, call);
       })},
  };
}

// The answer is always [value, exists], which keeps a stored null apart from a missing key. A text
// that the store holds as pieces is handed over through descriptors; if that yields no token, it
// is joined in a task and sent as ordinary JSON. Everything else is answered directly.
void StoreComponent::get(App& app, const std::shared_ptr<KeyValueStore>& store, const std::string& key,
                         const InvocationPtr& call) {
  if (auto text = store->find_text(key)) {
    // Read by the page's process from the file where its pieces lie,
    // never copied whole here.
    const auto started = std::chrono::steady_clock::now();
    return app.send_buffer_parts(
        call->window_label(), [text] { return buffer_parts_of(*text); },
        [&app, text, call, started](std::optional<std::uint64_t> token) {
          store_log()->debug("[STORE] Get handed over in {} ms", ms_since(started));
          // Read by the web process meanwhile: what it read is the text
          // only if the file is still as it was.
          if (auto s = text->unchanged(); token && !s) return call->reject(s.error(), s.kind());
          // The same [value, exists] shape, with null at index 0 as the place for the text.
          if (token)
            return call->resolve_bytes({{"token", *token}, {"text", true}, {"at", 0}}, Json::array({nullptr, true}));
          // Joining the pieces can be long and may fail, so it runs in a task and its error goes
          // to the page.
          app.spawn_task([text, call] {
            auto flat = text->flatten();
            if (!flat) return call->reject(flat.error(), flat.kind());
            call->resolve(Json::array({Json(std::move(flat.value())), true}));
          });
        });
  }
  auto v = store->find(key);
  Json reply = Json::array();
  reply.push_back(v ? *v : Json(nullptr));
  reply.push_back(v != nullptr);
  call->resolve(std::move(reply));
}

// Builds a new text from ranges of the old one and new strings. On "hello world", the parts [0, 6]
// and "there" give "hello there". The arguments are checked here on the main thread, and a single
// bad part refuses the whole call before the store is touched.
void StoreComponent::splice(App& app, const std::shared_ptr<KeyValueStore>& store, const std::string& key,
                            const InvocationPtr& call) {
  auto base_units = args::u64(*call, "baseLength");
  if (!base_units) return call->reject(base_units.error());
  const std::string invalid = args::invalid("splice", "parts", "expected [start, length] or a text");
  const Json* given = args::given(*call, "parts");
  if (!given || !given->is_array()) return call->reject(invalid);
  // Json may hold a non-negative integer as signed or unsigned; both are accepted, while -1 and
  // 1.5 are not.
  const auto is_count = [](const Json& n) {
    return n.is_number_unsigned() || (n.is_number_integer() && n.get<std::int64_t>() >= 0);
  };
  std::vector<SplicePart> parts;
  for (const auto& part : *given) {
    if (part.is_string()) {
      parts.push_back({0, 0, part.get<std::string>()});
    } else if (part.is_array() && part.size() == 2 && is_count(part[0]) && is_count(part[1])) {
      parts.push_back({part[0].get<std::uint64_t>(), part[1].get<std::uint64_t>(), std::nullopt});
    } else {
      return call->reject(invalid);
    }
  }
  app.spawn_task([this, &app, store, key, call, base_units = base_units.value(), parts = std::move(parts)] {
    // The one answer for a missing key, a value that is not a text, a splice that does not fit and
    // a value replaced meanwhile. In each case the store keeps what it has.
    const std::string refused = "Store value " + key + " is not the text the splice was made for";
    // A large text is spliced as pieces; a small one from a copy.
    std::shared_ptr<const TextRope> base = store->find_text(key);
    // Identifies the value the splice starts from. replace_text gets it along with the result, so
    // that a key written in the meantime is not overwritten with a text built from the old value.
    const void* expected = base.get();
    if (!base) {
      auto value = store->find(key);
      if (!value || !value->is_string()) return call->reject(refused);
      base = std::make_shared<const TextRope>(value->get<std::string>());
      expected = value.get();
    }
    const auto started = std::chrono::steady_clock::now();
    auto next = splice_rope(*base, base_units, parts);
    if (!next) return call->reject(refused);
    store_log()->debug("[STORE] Spliced {} in {} ms", key, ms_since(started));
    if (!store->replace_text(key, expected, std::move(*next))) return call->reject(refused);
    after_change(app, store);
    call->resolve();
  });
}

// Without `keys` the optional stays empty and no selection is passed on. The list is checked in
// full before the task starts, so a bad entry means that nothing is written.
void StoreComponent::save(App& app, const std::shared_ptr<KeyValueStore>& store, const InvocationPtr& call) {
  std::optional<std::vector<std::string>> keys;
  if (const Json* given = args::given(*call, "keys")) {
    const Json& list = *given;
    auto invalid = [&] { call->reject(args::invalid("save", "keys", "expected an array of strings")); };
    if (!list.is_array()) return invalid();
    // Filled before the loop, so an empty array stays an empty selection and does not turn into
    // "no keys given".
    keys.emplace();
    for (const auto& k : list) {
      if (!k.is_string()) return invalid();
      keys->push_back(k.get<std::string>());
    }
  }
  // What the file already holds is not written again.
  app.spawn_task([this, store, call, keys = std::move(keys)] {
    auto saved = store->save_unless_saved(keys);
    if (!saved) store_log()->error("[STORE] The page's save failed: {}", saved.error());
    else forget_kept_copies(*store);
    // Answered after the save has finished, so the page learns whether it worked.
    answer(call, saved);
  });
}

// Checks the path and options on the main thread, then opens the store in a task and answers with
// its resource id. Options that are absent leave empty defaults and auto-save off.
void StoreComponent::load(App& app, const InvocationPtr& call) {
  auto path = args::text(*call, "path");
  if (!path) return call->reject(path.error());
  Json defaults = Json::object();
  bool auto_save = false;
  if (const Json* given = args::given(*call, "options")) {
    const Json& options = *given;
    auto invalid = [&](const std::string& why) { call->reject(args::invalid(*call, "options", why)); };
    if (!options.is_object()) return invalid("expected an object");
    // Null defaults are treated like absent ones, while any other type that is not an object is
    // refused.
    if (options.contains("defaults") && !options["defaults"].is_null()) {
      if (!options["defaults"].is_object()) return invalid("`defaults` must be an object");
      defaults = options["defaults"];
    }
    // Any number turns auto-save on, even 0, and its value is not used further. Null leaves it
    // off.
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
      // The kind is passed along with the message, so the page can tell one sort of failure from
      // another.
      return call->reject(store.error(), store.kind());
    }
    // Runs on the task's thread, which is why rid_for does its lookup and insertion under mu_.
    call->resolve(rid_for(app, store.value()));
  });
}

}  // namespace fw
