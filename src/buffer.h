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

// Buffers are mapped in whole huge pages of this size.
inline constexpr size_t kHugePage = size_t{2} << 20;

// Moves the memory under bytes [fromOffset, fromOffset + kHugePage) of `from` to bytes
// [toOffset, toOffset + kHugePage) of `to`, which must not have been touched yet, without
// the kernel clearing it first. Both offsets must be multiples of kHugePage. The bytes moved
// read as zeros in `from` afterwards, and `to` holds them until overwritten. Returns false when
// nothing was moved, as when either range reaches past its buffer; `to` is then as it was.
bool MovePage(Buffer& from, size_t fromOffset, Buffer& to, size_t toOffset);
