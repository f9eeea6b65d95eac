#pragma once
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace fw {

// Decoded RGBA image handed to the page by resource id.
struct Image {
  using Encoded = std::shared_future<std::shared_ptr<const std::vector<std::uint8_t>>>;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
  // The same pixels as a PNG file, when the creator encodes them (possibly
  // still in progress); null once ready means the encoding failed.
  Encoded png;
  // The SHA-256 of rgba as 64 lower-case hex digits, when the creator computes
  // it (possibly still in progress); empty once ready means it failed.
  std::shared_future<std::string> rgba_sha256;
  // A smaller copy of the pixels as a PNG file, when the creator makes one
  // (component "thumbnail"); null once ready means it failed.
  Encoded thumbnail_png;
};

// Per-page table of objects the page refers to by id ("plugin:resources|close",
// "plugin:image|size", "plugin:image|rgba", "plugin:image|png", "plugin:image|sha256"). Cleared when the page reloads
// so a reloaded page cannot leak what the old one never closed. Thread-safe.
class ResourceTable {
 public:
  std::uint64_t add(std::shared_ptr<void> object);
  // Typed entries: get<U> of an entry added as another type gives nullptr,
  // so a page cannot make the host read one kind of object as another.
  template <class T>
  std::uint64_t add(std::shared_ptr<T> object) {
    return add_erased(std::type_index(typeid(T)), std::move(object));
  }
  template <class T>
  std::shared_ptr<T> get(std::uint64_t id) const {
    return std::static_pointer_cast<T>(get_erased(id, std::type_index(typeid(T))));
  }
  bool close(std::uint64_t id);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  std::uint64_t add_erased(std::type_index type, std::shared_ptr<void> object);
  std::shared_ptr<void> get_erased(std::uint64_t id, std::type_index type) const;
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, Entry> objects_;
};

}  // namespace fw
