#include "framework/resources.h"

namespace fw {

std::uint64_t ResourceTable::add(std::shared_ptr<void> object) {
  std::lock_guard lock(mu_);
  auto id = next_++;
  objects_.emplace(id, std::move(object));
  return id;
}

bool ResourceTable::close(std::uint64_t id) {
  std::lock_guard lock(mu_);
  return objects_.erase(id) > 0;
}

void ResourceTable::clear() {
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(objects_);
  }
  // Objects are released outside the lock: their destructors may take others.
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

std::shared_ptr<void> ResourceTable::get_erased(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : it->second;
}

}  // namespace fw
