#include "extend_codes.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "check_digit.h"
#include "io.h"
#include "lines.h"
#include "plain_lines.h"

namespace {

// A chunk owns the lines that start in it: at its first byte when a line feed stands before it,
// and after each line feed inside it. Chunks can then be taken apart and in any order.
size_t FirstLineStart(const Window& window) {
  const std::string_view bytes = window.bytes;
  if (window.begin == 0 || bytes[window.begin - 1] == '\n') {
    return window.begin;
  }
  const size_t feed = bytes.substr(0, window.end).find('\n', window.begin);
  return feed == std::string_view::npos ? window.end : feed + 1;
}

// Extends the lines that start at `start` or later in the chunk when all of them are digits
// with their terminators, or returns nothing.
std::optional<PlainLines> ExtendPlainChunk(const Window& window, size_t start, char* out) {
  const std::string_view bytes = window.bytes;
  if (start >= window.end) {
    return PlainLines{0, 0};
  }
  size_t end = window.end;  // past the last line's terminator
  if (bytes[end - 1] != '\n') {
    const size_t feed = bytes.find('\n', end);
    if (feed == std::string_view::npos && bytes.size() - window.end >= kMaxLineBytes) {
      return std::nullopt;  // a line too long, which the walk reports
    }
    end = feed == std::string_view::npos ? bytes.size() : feed + 1;
  }
  return ExtendPlainLines(bytes.substr(start, end - start), out);
}

}  // namespace

ChunkLines ExtendChunk(const Window& window, char* out) {
  const std::string_view bytes = window.bytes;
  size_t start = FirstLineStart(window);
  // A chunk of plain lines needs no walk line by line.
  if (const std::optional<PlainLines> plain = ExtendPlainChunk(window, start, out)) {
    ChunkLines chunk;
    chunk.lines = plain->lines;
    chunk.answerBytes = plain->answerBytes;
    return chunk;
  }
  ChunkLines chunk;
  while (start < window.end) {
    const SplitLine split = SplitFirstLine(bytes.substr(start));
    if (split.tooLong) {
      chunk.tooLong = true;
      break;
    }
    ++chunk.lines;
    start += split.length;
    if (chunk.badCharacter) {
      continue;  // later lines are only measured
    }
    const Result<int> digit = CheckDigit(split.line);
    if (digit.failure) {
      chunk.badCharacter = digit.failure;
      continue;
    }
    if (out != nullptr) {
      char* const at = out + chunk.answerBytes;
      std::memcpy(at, split.line.data(), split.line.size());
      at[split.line.size()] = static_cast<char>('0' + digit.value);
      at[split.line.size() + 1] = '\n';
    }
    chunk.answerBytes += split.line.size() + 2;
  }
  return chunk;
}

namespace {

// Memory of its own for each worker, taken once for the whole pass.
struct Buffers {
  std::vector<std::unique_ptr<char[]>> buffers;

  bool Take(size_t count, size_t bytes) {
    buffers.resize(count);
    for (auto& buffer : buffers) {
      buffer.reset(new (std::nothrow) char[bytes]);
      if (!buffer) {
        return false;
      }
    }
    return true;
  }
  char* operator[](size_t i) const { return i < buffers.size() ? buffers[i].get() : nullptr; }
};

Failure TooLong(std::string_view name, std::uint64_t lineNumber) {
  return {"read " + std::string(name) + ": line " + std::to_string(lineNumber) +
          ": token too long"};
}

}  // namespace

Failure CheckCodes(const CodeList& upcs, const Chunking& chunking) {
  Buffers windows;
  // A list held in memory is looked at where it is.
  if (!windows.Take(upcs.held ? 0 : chunking.workers, WindowBytes(chunking.chunkBytes))) {
    return SystemFailure("read " + upcs.name, ENOMEM);
  }
  std::vector<Result<ChunkLines>> checked(chunking.workers);
  std::uint64_t lineNumber = 0;  // lines in the chunks consumed so far
  Failure firstBad;
  Failure failure = RunInOrder(
      ChunkCount(upcs, chunking.chunkBytes), chunking.workers,
      [&](size_t chunk, size_t worker) {
        const Result<Window> window = ReadWindow(upcs, chunk, chunking.chunkBytes, windows[worker]);
        checked[worker] = window.failure
                              ? Result<ChunkLines>{{}, window.failure}
                              : Result<ChunkLines>{ExtendChunk(window.value, nullptr), {}};
      },
      [&](size_t, size_t worker) -> Failure {
        Result<ChunkLines>& chunk = checked[worker];
        if (chunk.failure) {
          return std::move(chunk.failure);
        }
        lineNumber += chunk.value.lines;
        if (chunk.value.tooLong) {
          return TooLong(upcs.name, lineNumber + 1);
        }
        if (!firstBad) {
          firstBad = std::move(chunk.value.badCharacter);
        }
        return {};
      });
  return failure ? std::move(failure) : std::move(firstBad);
}

Failure WriteAnswer(const CodeList& upcs, int answerFile, std::string_view path,
                    const Chunking& chunking) {
  const size_t windowBytes = WindowBytes(chunking.chunkBytes);
  Buffers windows;
  Buffers answers;
  if (!windows.Take(upcs.held ? 0 : chunking.workers, windowBytes) ||
      !answers.Take(chunking.workers, AnswerBytes(windowBytes) + kPlainSlack)) {
    return SystemFailure("write " + std::string(path), ENOMEM);
  }
  std::vector<Result<size_t>> extended(chunking.workers);
  return RunInOrder(
      ChunkCount(upcs, chunking.chunkBytes), chunking.workers,
      [&](size_t chunk, size_t worker) {
        const Result<Window> window = ReadWindow(upcs, chunk, chunking.chunkBytes, windows[worker]);
        if (window.failure) {
          extended[worker] = {0, window.failure};
          return;
        }
        const ChunkLines lines = ExtendChunk(window.value, answers[worker]);
        const bool changed = lines.tooLong || lines.badCharacter;
        extended[worker] = {lines.answerBytes, changed ? ListChanged(upcs.name) : Failure{}};
      },
      [&](size_t, size_t worker) -> Failure {
        const Result<size_t>& answer = extended[worker];
        if (answer.failure) {
          return answer.failure;
        }
        if (const int error = WriteAll(answerFile, {answers[worker], answer.value}); error != 0) {
          return SystemFailure("write " + std::string(path), error);
        }
        return {};
      });
}
