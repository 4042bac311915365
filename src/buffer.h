#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// Unmaps a buffer's memory.
struct Unmap {
  size_t length = 0;
  void operator()(char* data) const;
};

// Bytes in anonymous memory of their own: a whole code list, or a whole answer.
struct Buffer {
  std::unique_ptr<char, Unmap> data;
  size_t size = 0;

  size_t capacity() const { return data.get_deleter().length; }
  std::string_view bytes() const { return {data.get(), size}; }
};

// Makes room for at least `capacity` bytes, keeping the bytes held; returns false when the
// memory cannot be had. Growing moves the mapping rather than copying it.
bool Reserve(Buffer& buffer, size_t capacity);

// Gives the memory of the whole huge pages within bytes [begin, end) back to the system;
// those bytes read as zeros afterwards. Returns the end of what was given back.
size_t Release(Buffer& buffer, size_t begin, size_t end);
