#include "buffer.h"

#include <sys/mman.h>

void Unmap::operator()(char* data) const { munmap(data, length); }

bool Reserve(Buffer& buffer, size_t capacity) {
  if (capacity <= buffer.capacity()) {
    return true;
  }
  const size_t length = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = buffer.data ? mremap(buffer.data.get(), buffer.capacity(), length, MREMAP_MAYMOVE)
                             : mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  // Every fresh 4 KiB page costs a fault; with huge pages, filling a large buffer costs
  // little more than the copy itself.
  madvise(mapped, length, MADV_HUGEPAGE);
  // The old mapping has been grown or moved by mremap; only the pointer is let go of.
  static_cast<void>(buffer.data.release());
  buffer.data = std::unique_ptr<char, Unmap>(static_cast<char*>(mapped), Unmap{length});
  return true;
}

bool MovePage(Buffer& from, size_t fromOffset, Buffer& to, size_t toOffset) {
  // A fixed mremap replaces whatever is mapped at the target, so it must stay inside `to`.
  if (fromOffset + kHugePage > from.capacity() || toOffset + kHugePage > to.capacity()) {
    return false;
  }
  char* source = from.data.get() + fromOffset;
  void* moved =
      mremap(source, kHugePage, kHugePage, MREMAP_MAYMOVE | MREMAP_FIXED, to.data.get() + toOffset);
  if (moved == MAP_FAILED) {
    return false;
  }
  // Fill the hole at once: a mapping made later could land in it and then be unmapped along
  // with `from`. The new pages cost nothing until touched; should none be had, the page has
  // still moved, and only that safeguard is missing.
  static_cast<void>(mmap(source, kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0));
  return true;
}
