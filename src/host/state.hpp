#pragma once
// Managed state: at most one instance per type, looked up by type from any thread, kept until the
// process ends. Registering a type that is already present keeps the first instance.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace cav {

class StateRegistry {
 public:
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), value);
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace cav
