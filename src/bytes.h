#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

// Bytes in memory taken with malloc, which can grow and says when it cannot: a name line may be
// larger than the memory the run may have, and that must end the run with a message, not an
// exception.
class Bytes {
 public:
  // Makes room for at least `capacity` bytes, keeping those held. Returns false when the
  // memory cannot be had; the bytes held are then unchanged.
  [[nodiscard]] bool Reserve(size_t capacity) {
    if (capacity <= capacity_) {
      return true;
    }
    char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (grown == nullptr) {
      return false;
    }
    static_cast<void>(data_.release());
    data_.reset(grown);
    capacity_ = capacity;
    return true;
  }

  char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // The caller has written bytes up to `size`, which is at most the capacity.
  void Resize(size_t size) { size_ = size; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
