#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes.h"
#include "failure.h"

// An open code list. A regular file is read again for each pass; anything else (a pipe, a
// device, a file that tells no size) is held in memory whole.
struct CodeList {
  int file = -1;
  std::string name;
  // What the file's status says: it plans the run (how many workers and buffers), but the list
  // is as long as reading finds it.
  std::uint64_t plannedSize = 0;
  Bytes held;  // the whole list, when it cannot be read twice
};

// Opens the code list `name` for reading and takes it up as CodeListOf does. Fails with
// "open NAME: REASON" ("invalid argument" for a name holding a NUL byte, which no path can), or
// as CodeListOf does.
Result<CodeList> OpenCodeList(const std::string& name);

// Takes up `file`, open for reading, as the code list `name`. A list that cannot be read twice
// is read into memory here, up to its end or the first line certain to be too long. Fails with
// "read NAME: REASON".
Result<CodeList> CodeListOf(int file, const std::string& name);

// Some bytes of the list, as one chunk's check reads them.
struct Window {
  std::string_view bytes;
  std::uint64_t from;  // where `bytes` start in the list
  bool listEnds;       // the list ends where `bytes` end
};

// Returns the room a window of a chunk of `chunkBytes` needs in a buffer.
size_t WindowBytes(size_t chunkBytes);

// Returns the bytes the chunk [start, start + chunkBytes) needs to find and check its lines:
// from the byte before it (none for the first chunk) to the line feed that ends its last
// line, to the end of the list, or to kMaxLineBytes bytes past its end, whichever comes first;
// perhaps a little more. They are read into `buffer` (WindowBytes(chunkBytes) bytes) or point
// into the held list. Fails with "read NAME: REASON".
Result<Window> ReadWindow(const CodeList& list, std::uint64_t start, size_t chunkBytes,
                          char* buffer);

// Returns bytes [from, to) of the list, read again into `buffer` (at least to - from + 1 bytes)
// or pointing into the held list. Fails with "read NAME: REASON", or with ListChanged when the
// list no longer holds them all, or when `listEnds` and it goes on past `to`.
Result<std::string_view> ReadAgain(const CodeList& list, std::uint64_t from, std::uint64_t to,
                                   bool listEnds, char* buffer);

// Returns the failure for a code list that no longer reads as it did.
Failure ListChanged(std::string_view name);

// Closes the list's file. Fails with "close NAME: REASON".
Failure CloseCodeList(const CodeList& list);
