/*
 * Compares the embedded asset table with the fixture directory it mirrors, then checks what the
 * resolver, the MIME lookup and the script hashes make of it. Tests go from raw lookup (find),
 * through decoding (get), to resolving a request path with its fallbacks. The fixture data is
 * shared by the tests and must stay unmodified, so a test that needs damaged records copies the
 * record array and points a copied descriptor at it.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <set>

#include "config/asset_resolver.h"
#include "config/asset_table.h"
#include "test_support.h"

namespace fs = std::filesystem;
using quillory::EmbeddedAssetTable;
using quillory_test::fixture_assets;
using quillory_test::read_file;

namespace {

// The path is supplied by the build. The files below it must match the embedded ones in name and
// content, or the round-trip test fails.
const fs::path kFixture = QUILLORY_FIXTURE_DIST;

TEST(AssetTable, EveryFileRoundTripsAndNothingElseIsStored) {
  EmbeddedAssetTable table(fixture_assets());
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
    // Keys start with a slash and use forward slashes on every platform, which is why
    // generic_string is used and not the native form.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kFixture).generic_string());
  }
  std::set<std::string> stored;
  for (const auto& r : table.records()) stored.insert(std::string(r.key));
  EXPECT_EQ(stored, on_disk);
  for (const auto& key : on_disk) {
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key;
    // The leading slash has to go: joining a path with "/x.html" would discard kFixture, because
    // the right-hand side counts as rooted.
    EXPECT_EQ(*bytes, read_file(kFixture / key.substr(1))) << key;
  }
}

TEST(AssetTable, KeysNotInTheTableFindNothing) {
  EmbeddedAssetTable table(fixture_assets());
  // Many of these land on occupied slots; only the stored key decides.
  for (const char* key : {"/missing.js", "index.html", "/INDEX.HTML", "/index.html ", "", "/", "/assets",
                          "/assets/app.js/", "/d/", "/x"}) {
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.get(key)) << key;
  }
  // Adds /probe-0 to /probe-1999, so the result does not rest on where a few handpicked keys
  // happen to land.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(table.find("/probe-" + std::to_string(i)), nullptr);
}

// A copy of the fixture table whose "/x.html" record is altered.
struct AlteredTable {
  // The table data points into this object: data.records into the vector, and the altered record
  // into bytes. It must outlive any table built from it, and a copy would still point into the
  // original.
  std::vector<quillory::AssetRecord> records;
  std::string bytes;
  quillory::AssetTableData data;

  template <class Alter>
  explicit AlteredTable(Alter alter) {
    const auto& src = fixture_assets();
    records.assign(src.records, src.records + src.record_count);
    for (auto& r : records) {
      if (r.key != "/x.html") continue;
      bytes.assign(reinterpret_cast<const char*>(r.data), r.size);
      alter(bytes);
      // Pointer and size are taken after the alteration, because changing the string may move its
      // buffer.
      r.data = reinterpret_cast<const unsigned char*>(bytes.data());
      r.size = bytes.size();
    }
    // Only the records pointer is replaced. The count and the rest of the lookup data still come
    // from the source, so the copied array keeps its length and order.
    data = src;
    data.records = records.data();
  }
};

// Finding a record and decoding it are separate steps: for each kind of damage, find still returns
// the record while get gives nothing. Reading /index.html from the same table shows that the
// damage stays with the one record.
TEST(AssetTable, CorruptOrTruncatedRecordGivesNothing) {
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> cases = {
      {"truncated by one byte", [](std::string& b) { b.pop_back(); }},
      {"cut in half", [](std::string& b) { b.resize(b.size() / 2); }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"trailing bytes", [](std::string& b) { b += "garbage"; }},
      {"flipped bits",
       [](std::string& b) {
         // Changes every third byte but keeps the length, so this case cannot be caught by a size
         // check alone.
         for (std::size_t i = 0; i < b.size(); i += 3) b[i] = static_cast<char>(b[i] ^ 0x5a);
       }},
  };
  for (const auto& [name, alter] : cases) {
    AlteredTable altered(alter);
    EmbeddedAssetTable table(altered.data);
    ASSERT_NE(table.find("/x.html"), nullptr) << name;
    EXPECT_FALSE(table.get("/x.html")) << name;
    EXPECT_TRUE(table.get("/index.html")) << name;
    // The resolver treats it as missing and falls back to the document.
    auto resolved = quillory::resolve_asset(table, "/x", nullptr);
    ASSERT_TRUE(resolved) << name;
    EXPECT_EQ(resolved->record->key, "/index.html") << name;
  }
}

// Collects log output in memory for comparison. The ring keeps the last 64 messages, the trace
// level lets debug lines through, and the pattern reduces each line to its level and text, without
// a timestamp that would differ between runs.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    logger_ = std::make_shared<spdlog::logger>("test", sink_);
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%l %v");
  }
  spdlog::logger* get() { return logger_.get(); }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The logger ends each formatted line with the platform's line ending, so both '\n' and '\r' are
// stripped before comparing.
std::vector<std::string> trimmed(std::vector<std::string> lines) {
  for (auto& l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  }
  return lines;
}

// The order is the exact name, then name.html, then name/index.html, then the root document, with
// one debug line for each step taken. "/notes/42" misses three times and so logs three lines,
// while "/assets/app.js?v=2" logs none because the query is dropped before the lookup.
TEST(AssetResolver, FallbackOrderWithDebugLines) {
  struct Case {
    std::string request;
    std::string served;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html", {}},
      {"", "/index.html", {}},
      {"/index.html", "/index.html", {}},
      {"/assets/app.js", "/assets/app.js", {}},
      {"/assets/app.js?v=2", "/assets/app.js", {}},
      {"/x", "/x.html", {"debug Asset `x` not found; fallback to x.html"}},
      {"/d",
       "/d/index.html",
       {"debug Asset `d` not found; fallback to d.html", "debug Asset `d` not found; fallback to d/index.html"}},
      {"/notes/42",
       "/index.html",
       {"debug Asset `notes/42` not found; fallback to notes/42.html",
        "debug Asset `notes/42` not found; fallback to notes/42/index.html",
        "debug Asset `notes/42` not found; fallback to index.html"}},
  };
  EmbeddedAssetTable table(fixture_assets());
  for (const auto& c : cases) {
    // A new log for each case keeps lines of an earlier request out of the comparison.
    CapturedLog log;
    auto resolved = quillory::resolve_asset(table, c.request, log.get());
    ASSERT_TRUE(resolved) << c.request;
    EXPECT_EQ(resolved->record->key, c.served) << c.request;
    EXPECT_EQ(trimmed(log.lines()), c.log) << c.request;
  }
}

// The root document is the last fallback, so once it cannot be decoded there is nothing left to
// serve. Both the direct call and the resolver function built from the table have to report that
// as an empty result.
TEST(AssetResolver, NoDocumentAtAllAnswersNothing) {
  const auto& src = fixture_assets();
  std::vector<quillory::AssetRecord> records(src.records, src.records + src.record_count);
  for (auto& r : records) {
    if (r.key == "/index.html") r.size = 1;  // undecodable
  }
  auto data = src;
  data.records = records.data();
  EmbeddedAssetTable table(data);
  EXPECT_FALSE(quillory::resolve_asset(table, "/nowhere", nullptr));
  EXPECT_FALSE(quillory::make_asset_resolver(table, {})("/"));
}

// The extension is matched without regard to case, and only within the last path segment: the dot
// in "/dir.v2/noext" belongs to a directory, so the generic type is used.
TEST(AssetResolver, MimeTypesByExtension) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/assets/index-Cgr5v63N.js", "text/javascript"},
      {"/index.html", "text/html"},
      {"/assets/index.CSS", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/noext", "application/octet-stream"},
  };
  for (const auto& [key, mime] : cases) EXPECT_EQ(quillory::mime_type_for(key), mime) << key;
}

TEST(ScriptHashes, FixtureDocumentsCarryHashesOfTheirInlineScripts) {
  EmbeddedAssetTable table(fixture_assets());
  for (const char* doc : {"/index.html", "/x.html", "/d/index.html"}) {
    // Adding 1 to the pointer skips the leading slash, so the path stays relative to the fixture
    // directory.
    const auto expected = quillory_test::expected_script_hashes(read_file(kFixture / (doc + 1)));
    EXPECT_EQ(table.script_hashes(doc), expected) << doc;
  }
  // Inline theme script, the empty module script, the JSON data block.
  EXPECT_EQ(table.script_hashes("/index.html").size(), 3u);
  EXPECT_TRUE(table.script_hashes("/assets/app.js").empty());
}

}  // namespace
