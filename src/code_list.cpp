#include "code_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "io.h"
#include "lines.h"
#include "round_up.h"
#include "threads.h"

// What reading a list in order carries from one chunk to the next. Only the chunk whose turn it
// is touches it.
struct Stream {
  Turns turns;
  std::uint64_t offset = 0;    // where the next chunk's lines start in the list
  const char* rest = nullptr;  // the bytes after the last line feed read, in the buffer of
  size_t restBytes = 0;        // the chunk before, which are the next chunk's first
  bool ended = false;          // nothing more is read: the list ended, failed, or is bad
};

void StreamDeleter::operator()(Stream* stream) const { delete stream; }

namespace {

// The system copies a file's pages several times faster to memory that stands as far into its
// cache line as the bytes do in the file: each chunk is read to such a place in its buffer.
constexpr size_t kCopyAlignment = 64;

}  // namespace

Result<CodeList> OpenCodeList(const std::string& name) {
  // The system would take the name only up to its NUL and open another file.
  if (name.find('\0') != std::string::npos) {
    return {{}, SystemFailure("open " + name, EINVAL)};
  }
  const Call<int> file = OpenAt(AT_FDCWD, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.error != 0) {
    return {{}, SystemFailure("open " + name, file.error)};
  }
  return CodeListOf(file.value, name);
}

// How much of a pipe's writing a run holds before the writer waits: a chunk's worth.
constexpr size_t kChunkHint = size_t{1} << 20;

Result<CodeList> CodeListOf(int file, const std::string& name) {
  CodeList list;
  list.file = file;
  list.name = name;
  struct stat status {};
  if (const Call<> looked = StatOf(file, status); looked.error != 0) {
    return {std::move(list), SystemFailure("read " + name, looked.error)};
  }
  // Files of /proc say they are empty; they are read in order, like a pipe.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    list.plannedSize = static_cast<std::uint64_t>(status.st_size);
  } else {
    list.stream.reset(new Stream);
  }
  // A pipe that holds a chunk lets its writer run on while a chunk is read, instead of waking
  // the reader every 64 KiB. Only a hint: a pipe kept at its size is read all the same.
  if (S_ISFIFO(status.st_mode)) {
    static_cast<void>(fcntl(file, F_SETPIPE_SZ, static_cast<int>(kChunkHint)));
  }
  return {std::move(list), {}};
}

size_t ChunkBufferBytes(size_t chunkBytes) {
  // Room to start the bytes read as far into a cache line as they stand in the file; the byte
  // before the chunk or the rest of the line before it, the chunk, the longest line past it, and
  // one byte more that shows whether the list goes on.
  return kCopyAlignment - 1 + 1 + chunkBytes + kMaxLineBytes + 1;
}

namespace {

Failure ReadFailure(const CodeList& list, int error) {
  return SystemFailure("read " + list.name, error);
}

// Reads the next chunk of a list read in order: the rest of the chunk before, moved to the
// front of `buffer`, and `chunkBytes` bytes more. The lines are those that end in it; what
// follows the last line feed is the next chunk's.
Chunk ReadInOrder(const CodeList& list, Stream& stream, size_t chunkBytes, char* buffer) {
  Chunk chunk;
  chunk.start = stream.offset;
  if (stream.ended) {
    chunk.listEnds = true;
    return chunk;
  }
  // The new bytes start on a cache line, where the reads of whole chunks find them in the pipe;
  // the rest of the line before them goes right in front.
  buffer += RoundUp(stream.restBytes, kCopyAlignment) - stream.restBytes;
  if (stream.restBytes > 0) {
    std::memmove(buffer, stream.rest, stream.restBytes);
  }
  const Call<size_t> got = ReadFull(list.file, buffer + stream.restBytes, chunkBytes);
  if (got.error != 0) {
    chunk.failure = ReadFailure(list, got.error);
    chunk.listEnds = stream.ended = true;
    return chunk;
  }
  const std::string_view bytes(buffer, stream.restBytes + got.value);
  const size_t feed = bytes.rfind('\n');
  const size_t rest = feed == std::string_view::npos ? bytes.size() : bytes.size() - feed - 1;
  // At the end of the list, and where the rest is already too long for a line, no chunk after
  // this one is read: its last line is its own.
  chunk.listEnds = stream.ended = got.value < chunkBytes || IsTooLong(rest);
  chunk.lines = chunk.listEnds ? bytes : bytes.substr(0, bytes.size() - rest);
  stream.offset += chunk.lines.size();
  stream.rest = bytes.data() + chunk.lines.size();
  stream.restBytes = bytes.size() - chunk.lines.size();
  return chunk;
}

// A line start that the chunk's reading could not reach: the line over it is too long, which
// the chunk that owns it reports first.
constexpr std::uint64_t kOutOfReach = std::numeric_limits<std::uint64_t>::max();

// The bytes read for a chunk of a regular file, from the byte before it on, and whether they
// run to the end of the list; `error` is 0 or the errno of the read that failed.
struct ChunkBytes {
  std::string_view bytes;
  bool readToEnd = false;
  int error = 0;
};

// Reads into `buffer` the bytes from `from` on that the chunk ending at `end` needs: at least to
// the line feed that ends its last line, to the end of the list, or to kMaxLineBytes bytes past
// `end`, whichever comes first.
ChunkBytes ReadAround(const CodeList& list, std::uint64_t from, std::uint64_t end, char* buffer) {
  const std::uint64_t farthest = end + kMaxLineBytes;
  // The chunk's last line nearly always ends a few bytes past it; the rest of the longest line
  // is read only when it does not.
  constexpr std::uint64_t kTailBytes = 4096;
  std::uint64_t to = std::min(end + kTailBytes, farthest);
  Call<size_t> got = ReadAt(list.file, buffer, static_cast<size_t>(to - from), from);
  size_t size = got.value;
  const auto chunkEnd = static_cast<size_t>(end - from);
  if (got.error == 0 && size == to - from &&
      std::string_view(buffer, size).find('\n', chunkEnd - 1) == std::string_view::npos) {
    got = ReadAt(list.file, buffer + size, static_cast<size_t>(farthest - to), to);
    size += got.value;
    to = farthest;
  }
  return {{buffer, size}, size < to - from, got.error};
}

// Reads the chunk [start, start + chunkBytes) of a regular file with what it needs to find its
// lines: from the byte before it (none for the first chunk) to the line feed that ends its last
// line, to the end of the list, or to kMaxLineBytes bytes past its end, whichever comes first.
Chunk ReadAtOffset(const CodeList& list, std::uint64_t start, size_t chunkBytes, char* buffer) {
  Chunk chunk;
  const std::uint64_t from = start == 0 ? 0 : start - 1;
  const std::uint64_t end = start + chunkBytes;
  const ChunkBytes read = ReadAround(list, from, end, buffer + from % kCopyAlignment);
  if (read.error != 0) {
    chunk.failure = ReadFailure(list, read.error);
    chunk.listEnds = true;
    return chunk;
  }
  const std::string_view bytes = read.bytes;
  const auto chunkEnd = static_cast<size_t>(end - from);
  // The first line starts at the chunk when a line feed stands before it, and otherwise after
  // the first line feed in it.
  size_t first = 0;
  if (start != 0) {
    const size_t feed = bytes.find('\n');
    if (feed == std::string_view::npos && !read.readToEnd) {
      chunk.start = kOutOfReach;
      return chunk;
    }
    first = feed == std::string_view::npos ? bytes.size() : feed + 1;
  }
  // The last line ends at the first line feed from the chunk's last byte on.
  size_t last = first;
  if (first < chunkEnd && first < bytes.size()) {
    const size_t feed = bytes.find('\n', chunkEnd - 1);
    last = feed == std::string_view::npos ? bytes.size() : feed + 1;
  }
  chunk.lines = bytes.substr(first, last - first);
  chunk.start = from + first;
  chunk.listEnds = read.readToEnd && last == bytes.size();
  return chunk;
}

}  // namespace

Chunk ReadChunk(CodeList& list, std::uint64_t chunk, size_t chunkBytes, char* buffer) {
  if (!list.stream) {
    return ReadAtOffset(list, chunk * chunkBytes, chunkBytes, buffer);
  }
  Stream& stream = *list.stream;
  stream.turns.Await(chunk);
  Chunk read = ReadInOrder(list, stream, chunkBytes, buffer);
  stream.turns.Pass();
  return read;
}

Failure ListChanged(std::string_view name) {
  return {"read " + std::string(name) + ": file changed while it was read"};
}

Failure CloseCodeList(const CodeList& list) {
  if (const Call<> closed = Close(list.file); closed.error != 0) {
    return SystemFailure("close " + list.name, closed.error);
  }
  return {};
}
