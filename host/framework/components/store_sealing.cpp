#include <algorithm>

#include <spdlog/spdlog.h>

#include "framework/components/log.h"
#include "framework/components/store.h"

namespace fw {

namespace {

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

}  // namespace

// The sealed values of a file just read, opened where the key opens them; an
// unopened one reads as absent (or its default) and goes back to the file as
// it was.
KeyValueStore::Opened KeyValueStore::open_sealed(Json& values, const std::set<std::string>& in_file) const {
  Opened out;
  std::vector<std::string> sealed;
  for (auto& [k, v] : values.items()) {
    // A plain value (written before sealing existed) reads as it is and is
    // sealed by the next save.
    if (cipher_->covers(k) && v.is_string() && is_sealed_text(v.get_ref<const std::string&>())) sealed.push_back(k);
    else if (cipher_->covers(k) && in_file.count(k) > 0) out.held_in_the_clear = true;
  }
  for (const auto& k : sealed) out.sealed_texts[k] = values[k];
  std::optional<SealKey> key;
  if (!sealed.empty()) key = cipher_->key(false);
  for (const auto& k : sealed) {
    std::optional<Json> opened;
    if (key) {
      if (auto plain = open_sealed_text(*key, k, values[k].get_ref<const std::string&>())) {
        if (auto parsed = parse_json(*plain)) opened = std::move(parsed.value());
      }
      if (!opened) store_log()->error("[STORE] The stored value of {} could not be decrypted; it reads as absent", k);
    }
    if (opened) {
      values[k] = std::move(*opened);
      continue;
    }
    out.unopened[k] = std::move(values[k]);
    if (defaults_.contains(k)) values[k] = defaults_[k];
    else values.erase(k);
  }
  return out;
}

// Sealed outside the lock: the first save may wait on the secret service.
Status KeyValueStore::seal_for_save(SaveJob& job) const {
  try {
    std::optional<SealKey> key;
    bool asked = false;
    Entries sealed;
    sealed.reserve(job.data.size());
    for (auto& entry : job.data) {
      if (!cipher_->covers(entry.key)) {
        sealed.push_back(std::move(entry));
        continue;
      }
      if (!asked) {
        key = cipher_->key(true);
        asked = true;
      }
      if (key) {
        auto value = json_of(entry);
        if (!value) return "Failed to save store " + file_.string() + ": the text of " + entry.key + " is gone";
        auto text = std::make_shared<const Json>(seal_text(*key, entry.key, value->dump()));
        job.sealed_after[entry.key] = *text;
        sealed.push_back({entry.key, std::move(text), nullptr});
      } else if (job.holds_sealed) {
        // Once the file holds sealed values, nothing covered goes to it in
        // the clear: it keeps what it held, and memory waits for a key.
        job.held_back.push_back(entry.key);
        if (auto it = job.sealed_before.find(entry.key); it != job.sealed_before.end()) {
          job.sealed_after[entry.key] = it->second;
          sealed.push_back({entry.key, std::make_shared<const Json>(it->second), nullptr});
        }
      } else {
        sealed.push_back(std::move(entry));
      }
    }
    job.data = std::move(sealed);
    // A key that arrived after the file was read opens what it sealed then.
    if (!asked && !job.unopened.empty()) key = cipher_->key(false);
    for (auto& [k, v] : job.unopened) {
      const std::string& unopened_key = k;
      if (std::any_of(job.data.begin(), job.data.end(), [&](const Entry& e) { return e.key == unopened_key; }))
        continue;
      if (key) {
        if (auto plain = open_sealed_text(*key, k, v.get_ref<const std::string&>())) {
          if (auto parsed = parse_json(*plain)) job.opened_late[k] = std::move(parsed.value());
        }
      }
      job.sealed_after[k] = v;
      job.data.push_back({k, std::make_shared<const Json>(std::move(v)), nullptr});
    }
    if (!job.held_back.empty())
      store_log()->warn("[STORE] Sealed values not updated in {}: no Secret Service key yet",
                        file_.filename().string());
  } catch (const std::exception& e) {
    return std::string("Failed to save store: ") + e.what();
  }
  return ok_status();
}

}  // namespace fw
