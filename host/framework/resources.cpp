/*
 * Maps ids to shared objects tagged with their type, under one mutex. Ids start at 1 and next_
 * only grows, so a closed or cleared id is not handed out again.
 */
#include "framework/resources.h"

namespace fw {

std::uint64_t ResourceTable::add(std::shared_ptr<void> object) {
  return add_erased(std::type_index(typeid(void)), std::move(object));
}

std::uint64_t ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard lock(mu_);
  auto id = next_++;
  objects_.emplace(id, Entry{type, std::move(object)});
  return id;
}

bool ResourceTable::close(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after it: the object's destructor then runs
  // with mu_ free and may use this table.
  std::shared_ptr<void> released;
  std::lock_guard lock(mu_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return false;
  released = std::move(it->second.object);
  objects_.erase(it);
  return true;
}

void ResourceTable::clear() {
  std::unordered_map<std::uint64_t, Entry> old;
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

std::shared_ptr<void> ResourceTable::get_erased(std::uint64_t id, std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return nullptr;
  const auto untyped = std::type_index(typeid(void));
  // void matches everything, on either side; otherwise an entry added as Image is found only by
  // asking for Image.
  if (it->second.type != type && it->second.type != untyped && type != untyped) return nullptr;
  return it->second.object;
}

}  // namespace fw
