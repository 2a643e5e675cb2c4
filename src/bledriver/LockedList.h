#pragma once
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// A list shared between the caller's thread and the kit's thread: every
// access holds its lock, and no lock is held while calling out.
template <typename T>
class ztLockedList {
 public:
  void Append(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  template <typename Range>
  void AppendAll(Range&& range) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : range) items_.push_back(std::move(item));
  }
  std::optional<T> TakeFirst() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Clear() {
    std::deque<T> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(items_);
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  // For work that must test other state under this list's lock.
  std::mutex& Mutex() { return mutex_; }
  std::deque<T>& ItemsLocked() { return items_; }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
};
