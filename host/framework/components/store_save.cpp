#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include <spdlog/spdlog.h>

#include "framework/components/log.h"
#include "framework/components/store.h"

namespace fw {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> store_log() { return fw::log::logger("fw"); }

constexpr std::size_t kCopyPiece = std::size_t{4} << 20;
// Texts held in more files than this are written to one private copy at the
// next save: each file is a descriptor held.
constexpr std::size_t kMaxTextFiles = 8;
// Parts of texts added smaller than this stay in memory after a save.
constexpr std::uint64_t kMovedPiece = 65536;

}  // namespace

Status KeyValueStore::save(const std::optional<std::vector<std::string>>& for_keys, const Keeper& keep) {
  std::lock_guard order(save_mu_);
  const auto started = std::chrono::steady_clock::now();
  SaveJob job;
  {
    std::lock_guard lock(mu_);
    job.writer = writer_;
    job.changes = changes_;
    job.data = data_;
    if (cipher_) {
      job.unopened = unopened_;
      job.sealed_before = sealed_in_file_;
      job.holds_sealed = file_holds_sealed_;
    }
  }
  if (cipher_) {
    if (auto s = seal_for_save(job); !s) return s;
  }
  if (auto s = write_job(job); !s) {
    // Also when the bound refused the contents before the file was reached.
    if (keep) {
      keep([&](const std::function<Status(std::string_view)>& put) {
        return dump(job, put, std::numeric_limits<std::size_t>::max());
      });
    }
    return s;
  }
  store_log()->debug("[STORE] Saved {} in {} ms", file_.filename().string(), ms_since(started));
  return finish_save(job, for_keys);
}

// Memory as the file now holds it; fails for a sealed value of `for_keys`
// held back.
Status KeyValueStore::finish_save(SaveJob& job, const std::optional<std::vector<std::string>>& for_keys) {
  {
    std::lock_guard lock(mu_);
    if (cipher_) {
      sealed_in_file_ = std::move(job.sealed_after);
      if (!sealed_in_file_.empty()) file_holds_sealed_ = true;
      for (auto& [k, v] : job.opened_late) {
        if (unopened_.erase(k) == 0) continue;
        if (auto it = at(k); it != data_.end()) *it = entry_of(k, std::move(v));
        else data_.push_back(entry_of(k, std::move(v)));
      }
    }
    if (job.held_back.empty()) saved_changes_ = std::max(saved_changes_, job.changes);
  }
  std::vector<std::string> failed;
  for (const auto& k : job.held_back) {
    if (!for_keys || std::find(for_keys->begin(), for_keys->end(), k) != for_keys->end()) failed.push_back(k);
  }
  if (failed.empty()) return ok_status();
  std::string names;
  for (const auto& k : failed) names += (names.empty() ? "" : ", ") + k;
  return "Failed to save store " + file_.string() + ": " + names +
         " not saved, with no Secret Service key to seal it (the rest of the store was saved)";
}

// Dumped member by member straight into `put`, as one object would be.
Status KeyValueStore::dump(SaveJob& job, const std::function<Status(std::string_view)>& put, std::size_t bound) const {
  PieceBuffer buffer(put, bound);
  std::ostream out(&buffer);
  job.landed.assign(job.data.size(), {});
  try {
    out << '{';
    for (std::size_t e = 0; e < job.data.size(); ++e) {
      const auto& entry = job.data[e];
      if (e > 0) out << ',';
      out << Json(entry.key) << ':';
      if (entry.text) {
        if (auto s = dump_json_text(*entry.text, buffer, out, job.landed[e]); !s)
          return s.within("Failed to save store " + file_.string() + ": ");
      } else if (entry.value->is_string()) {
        dump_json_string(entry.value->get_ref<const std::string&>(), out);
      } else {
        out << *entry.value;
      }
    }
    out << '}';
  } catch (const std::exception& e) {
    return std::string("Failed to save store ") + file_.string() + ": " + e.what();
  }
  out.flush();
  Status done = buffer.finish();
  job.total = buffer.total();
  if (buffer.over_bound()) {
    return Status::fail("Failed to save store " + file_.string() + ": its " + std::to_string(job.total) +
                            " bytes are more than the " + std::to_string(max_bytes_) +
                            " a store may hold; the file keeps its last contents",
                        kStoreTooLarge);
  }
  return done;
}

Status KeyValueStore::write_job(SaveJob& job) {
  const fs::path target = save_target(file_);
  // A failure of the contents themselves (a text unreadable, the bound) is
  // told as it is, not as the writer's.
  Status dumped;
  const auto within_writer = [&](const Status& written) {
    if (!dumped) return dumped;
    return written.within("Failed to save store " + file_.string() + ": ");
  };
  const bool has_texts = std::any_of(job.data.begin(), job.data.end(), [](const Entry& e) { return e.text; });
  if (has_texts && text_files_of(job) > kMaxTextFiles) {
    // The texts lie in too many files: they are written to one private copy
    // first, the file from it, and then read from that copy.
    auto copy = private_copy_of(job);
    if (!copy.contents) return copy.contents;
    if (copy.source) {
      const std::shared_ptr<const TextSource> source = copy.source;
      const std::size_t total = job.total;
      auto written = job.writer(target, [source, total](const std::function<Status(std::string_view)>& put) {
        std::string chunk;
        for (std::size_t at = 0; at < total; at += kCopyPiece) {
          chunk.resize(std::min(kCopyPiece, total - at));
          if (auto s = source->read(at, chunk.size(), chunk.data()); !s) return s;
          if (auto s = put(chunk); !s) return s;
        }
        return ok_status();
      });
      if (!written) return within_writer(written);
      std::vector<std::vector<std::optional<TextPlace>>> places(job.data.size());
      for (std::size_t e = 0; e < job.data.size(); ++e) {
        for (const auto& landed : job.landed[e])
          places[e].push_back(landed.verbatim ? std::optional<TextPlace>({source, landed.offset}) : std::nullopt);
      }
      take_texts_from(places, job);
      return ok_status();
    }
    store_log()->warn("[STORE] No private copy for the save of {} ({}): written as it is", file_.filename().string(),
                      copy.file.error());
  }
  auto written = job.writer(target, [&](const std::function<Status(std::string_view)>& put) {
    dumped = dump(job, put, max_bytes_);
    return dumped;
  });
  if (!written) return within_writer(written);
  if (has_texts) keep_added_texts(job);
  return ok_status();
}

std::size_t KeyValueStore::text_files_of(const SaveJob& job) {
  std::set<const TextSource*> files;
  for (const auto& entry : job.data) {
    if (!entry.text) continue;
    for (const auto& piece : entry.text->pieces())
      if (piece.source->in_file()) files.insert(piece.source.get());
  }
  return files.size();
}

// The large parts of texts the page added, held in memory, go to a private
// file of their own once saved, which no other program can open: memory does
// not keep what the disk holds, and the user's file is written once a save.
void KeyValueStore::keep_added_texts(const SaveJob& job) {
  std::vector<std::vector<std::optional<TextPlace>>> places(job.data.size());
  std::vector<std::pair<const TextPiece*, std::uint64_t>> moving;
  std::uint64_t bytes = 0;
  for (std::size_t e = 0; e < job.data.size(); ++e) {
    const auto& text = job.data[e].text;
    if (!text || job.landed[e].size() != text->pieces().size()) continue;
    places[e].resize(text->pieces().size());
    for (std::size_t i = 0; i < text->pieces().size(); ++i) {
      const TextPiece& piece = text->pieces()[i];
      // Only text that goes into the file as it is: a file's piece is never escaped.
      if (piece.source->in_file() || piece.length < kMovedPiece || !job.landed[e][i].verbatim) continue;
      places[e][i] = TextPlace{nullptr, bytes};
      moving.emplace_back(&piece, bytes);
      bytes += piece.length;
    }
  }
  if (moving.empty()) return;
  auto made = make_private_file(save_target(file_).parent_path());
  if (!made) {
    store_log()->warn("[STORE] The texts added stay in memory: {}", made.error());
    return;
  }
  const int fd = made.value();
  for (const auto& [piece, offset] : moving) {
    if (auto s = piece->source->write_to(fd, piece->offset, piece->length); !s) {
      store_log()->warn("[STORE] The texts added stay in memory: {}", s.error());
      ::close(fd);
      return;
    }
  }
  auto source = TextSource::file(fd);
  if (!source) return;
  for (auto& entry_places : places) {
    for (auto& place : entry_places)
      if (place) place->source = source;
  }
  take_texts_from(places, job);
}

// The contents of `job` in a new private file: its source, or why the
// contents could not be made (the save fails), or why the private file could
// not be (the save goes without one).
KeyValueStore::PrivateCopy KeyValueStore::private_copy_of(SaveJob& job) const {
  const fs::path dir = save_target(file_).parent_path();
  if (auto s = make_private_dirs(dir); !s) return {nullptr, ok_status(), s};
  auto made = make_private_file(dir);
  if (!made) return {nullptr, ok_status(), Status::fail(made.error(), made.kind())};
  const int fd = made.value();
  Status put_failed;
  auto dumped = dump(
      job,
      [&](std::string_view piece) {
        put_failed = write_all(fd, piece);
        return put_failed;
      },
      max_bytes_);
  if (!dumped) {
    ::close(fd);
    if (!put_failed) return {nullptr, ok_status(), put_failed};
    return {nullptr, dumped, ok_status()};
  }
  // Its identity as written: a later change of it (none should come) is seen.
  auto source = TextSource::file(fd);
  if (!source) return {nullptr, ok_status(), Status::fail("the private copy is not a file")};
  return {std::move(source), ok_status(), ok_status()};
}

Status KeyValueStore::save_if_changed(const Keeper& keep) {
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_changes_) return ok_status();
  }
  return save(std::nullopt, keep);
}

Status KeyValueStore::save_unless_saved(const std::optional<std::vector<std::string>>& for_keys) {
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (changes_ == saved_changes_ && fs::exists(file_, ec)) return ok_status();
  }
  return save(for_keys);
}

}  // namespace fw
