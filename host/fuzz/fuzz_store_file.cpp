// The store component's file load: the bytes of app-store.json as found on
// disk, then everything the page can ask of the loaded store, and a save; and
// the host's start-up read of the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/components/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz-store", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = pwrite(fd, data + off, size - off, static_cast<off_t>(off));
    if (n <= 0) return 0;
    off += static_cast<std::size_t>(n);
  }

  fw::KeyValueStore store(path, fw::Json{{"settings-store", "{}"}});
  std::string saved;
  store.set_writer([&saved](const std::filesystem::path&, const fw::ContentsWriter& contents) -> fw::Status {
    saved.clear();
    return contents([&saved](std::string_view piece) {
      saved += piece;
      return fw::ok_status();
    });
  });
  if (!store.reload()) return 0;
  // The start-up read finds in any file the store opens the same settings.
  auto skimmed = fw::read_top_level_strings(path, {"settings-store", "dev-settings-store"}, fw::kMaxStoreBytes);
  if (!skimmed || !skimmed.value()) __builtin_trap();
  for (const auto& [key, value] : *skimmed.value()) {
    if (store.get(key) != fw::Json(value)) __builtin_trap();
  }
  for (const auto& key : store.keys()) {
    (void)store.get(key);
    (void)store.has(key);
  }
  (void)store.values();
  (void)store.entries();
  if (!store.save()) return 0;
  // What was saved loads back to the same contents.
  auto again = fw::parse_json(saved);
  if (!again || again.value() != store.snapshot()) __builtin_trap();
  return 0;
}
