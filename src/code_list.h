#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "failure.h"

// Gives back memory taken with malloc.
struct FreeBytes {
  void operator()(char* bytes) const { std::free(bytes); }
};

// An open code list, read in chunks. A regular file is read again from its start for each
// pass; anything else (a pipe, a device, a file that tells no size) is held in memory whole.
struct CodeList {
  int file = -1;
  std::string name;
  std::uint64_t size = 0;
  std::unique_ptr<char, FreeBytes> held;  // the whole list, when it cannot be read twice
};

// The bytes one chunk of a code list needs: from the byte before the chunk (none for the
// first) to the line feed that ends the chunk's last line, kMaxLineBytes bytes past its end, or
// the end of the list, whichever comes first; perhaps a little more. The chunk itself is
// bytes[begin, end).
struct Window {
  std::string_view bytes;
  size_t begin;
  size_t end;
};

// Opens the code list `name` for reading. Fails with "open NAME: REASON", and with
// "open NAME: invalid argument" for a name holding a NUL byte, which no path can.
Result<int> OpenCodeList(const std::string& name);

// Prepares the code list open as `file` for reading in chunks; one that cannot be read twice is
// read here, up to its end or the first line certain to be too long. Fails with
// "read NAME: REASON".
Result<CodeList> ReadCodeList(int file, const std::string& name);

// Returns how many chunks of `chunkBytes` bytes the list takes.
std::uint64_t ChunkCount(const CodeList& list, size_t chunkBytes);

// Returns the room a window needs in a buffer.
size_t WindowBytes(size_t chunkBytes);

// Returns the window of chunk `chunk`, read into `buffer` (WindowBytes(chunkBytes) bytes) or
// pointing into the held list. Fails with "read NAME: REASON", or with
// "read NAME: file changed while it was read" when the file is no longer the size it was.
Result<Window> ReadWindow(const CodeList& list, std::uint64_t chunk, size_t chunkBytes,
                          char* buffer);

// Returns the failure for a code list that no longer reads as it did.
Failure ListChanged(std::string_view name);

// Closes `file`. Fails with "close NAME: REASON".
Failure CloseCodeList(int file, std::string_view name);
