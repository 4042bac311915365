#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "failure.h"

struct Stream;
struct StreamDeleter {
  void operator()(Stream* stream) const;
};

// An open code list, read once in chunks. A regular file is read at the chunks' offsets, each
// chunk on its own; anything else (a pipe or FIFO, a device, a file of /proc, which tells no
// size) is read in order, each chunk taking up where the one before it stopped.
struct CodeList {
  int file = -1;
  std::string name;
  // What the file's status says: it plans the run (how many workers and buffers), but the list
  // is as long as reading finds it. Nothing for a list read in order.
  std::uint64_t plannedSize = 0;
  std::unique_ptr<Stream, StreamDeleter> stream;  // set for a list read in order
};

// Opens the code list `name` for reading. Fails with "open NAME: REASON" ("invalid argument"
// for a name holding a NUL byte, which no path can), or as CodeListOf does.
Result<CodeList> OpenCodeList(const std::string& name);

// Takes up `file`, open for reading, as the code list `name`. Fails with "read NAME: REASON".
Result<CodeList> CodeListOf(int file, const std::string& name);

// The lines one chunk of the list owns: those that start in it. Each ends with its line feed,
// but for one at the end of the list and one that is too long, which runs on to kMaxLineBytes
// bytes at least.
struct Chunk {
  Failure failure;          // "read NAME: REASON"
  std::string_view lines;   // in the buffer ReadChunk was given
  std::uint64_t start = 0;  // where the lines start in the list: where the chunk before ended,
                            // unless the list changed under the reading
  bool listEnds = false;    // no chunk after this one is needed
};

// Returns the room ReadChunk needs in a buffer for chunks of `chunkBytes`.
size_t ChunkBufferBytes(size_t chunkBytes);

// Reads the lines chunk `chunk` owns, the chunks being `chunkBytes` bytes of the list, into
// `buffer` (ChunkBufferBytes(chunkBytes) bytes). Each chunk is read once, by any thread. The
// chunks of a list read in order wait for each other's reading, so every chunk before this one
// must be read too; those of a regular file are read side by side, each from the byte before it
// to the line feed that ends its last line.
Chunk ReadChunk(CodeList& list, std::uint64_t chunk, size_t chunkBytes, char* buffer);

// Returns the failure for a code list that no longer reads as it did.
Failure ListChanged(std::string_view name);

// Closes the list's file. Fails with "close NAME: REASON".
Failure CloseCodeList(const CodeList& list);
