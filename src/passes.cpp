#include "passes.h"

#include <xxhash.h>
#if defined(__x86_64__)
// XXH3 on the widest vector instructions the CPU has: the same fingerprints, in under half the
// time of the SSE2 build.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <limits>
#include <string>

#include "io.h"
#include "lines.h"

namespace {

// A line start that the window could not reach: the line over it is too long, which the
// chunk that owns it reports first.
constexpr std::uint64_t kOutOfReach = std::numeric_limits<std::uint64_t>::max();

// Pass 1 lets workers run this many chunks ahead of the first not yet checked.
constexpr size_t kCheckAhead = kMostAhead;

// Pass 2 writes the answers of this many chunks at most in one write, a little under 1 MiB, so
// that the workers refill the slots of one write while the writer writes the next.
constexpr size_t kWriteBatch = 6;

size_t AnswerSlotBytes(size_t chunkBytes) {
  // A chunk owns at most its own bytes and the longest line past it; slots start on cache lines.
  return (AnswerRoom(chunkBytes + kMaxLineBytes) + 63) / 64 * 64;
}

std::uint64_t Fingerprint(std::string_view bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

// What pass 1 found in one chunk.
struct ChunkCheck {
  Failure failure;          // the chunk could not be read
  std::uint64_t start = 0;  // its lines are [start, end) in the list
  std::uint64_t end = 0;
  bool listEnds = false;  // the list ends at `end`
  ChunkLines lines;
  std::uint64_t fingerprint = 0;
};

// Finds the lines chunk `chunk` owns in its window and checks them; returns true when no
// chunk after it is needed.
bool CheckChunk(const CodeList& list, size_t chunkBytes, std::uint64_t chunk, char* buffer,
                ChunkCheck& check) {
  check = {};
  const std::uint64_t start = chunk * chunkBytes;
  Result<Window> window = ReadWindow(list, start, chunkBytes, buffer);
  if (window.failure) {
    check.failure = std::move(window.failure);
    return true;
  }
  const std::string_view bytes = window.value.bytes;
  const std::uint64_t from = window.value.from;
  // The first line starts at the chunk when a line feed stands before it, and otherwise after
  // the first line feed in it.
  size_t first = 0;
  if (start != 0) {
    const size_t feed = bytes.find('\n');
    first = feed != std::string_view::npos ? feed + 1 : bytes.size();
    if (feed == std::string_view::npos && !window.value.listEnds) {
      check.start = kOutOfReach;
      return false;
    }
  }
  // The last line ends at the first line feed from the chunk's last byte on.
  const auto chunkEnd = static_cast<size_t>(start + chunkBytes - from);
  size_t last = first;
  if (first < chunkEnd && first < bytes.size()) {
    const size_t feed = bytes.find('\n', chunkEnd - 1);
    last = feed != std::string_view::npos ? feed + 1 : bytes.size();
  }
  const std::string_view owned = bytes.substr(first, last - first);
  check.start = from + first;
  check.end = from + last;
  check.listEnds = window.value.listEnds && last == bytes.size();
  check.lines = ExtendLines(owned, nullptr);
  check.fingerprint = Fingerprint(owned);
  return check.listEnds || check.lines.tooLong;
}

Failure TooLong(std::string_view name, std::uint64_t lineNumber) {
  return {"read " + std::string(name) + ": line " + std::to_string(lineNumber) +
          ": token too long"};
}

}  // namespace

Result<Passes> PreparePasses(const CodeList& list, const Chunking& chunking) {
  Passes passes;
  passes.chunking = chunking;
  passes.slotBytes = AnswerSlotBytes(chunking.chunkBytes);
  const std::uint64_t planned = std::max<std::uint64_t>(
      (list.plannedSize + chunking.chunkBytes - 1) / chunking.chunkBytes, 1);
  // A list held in memory is looked at where it is.
  const size_t windowBytes = list.held ? 0 : WindowBytes(chunking.chunkBytes);
  // Memory that cannot be had for all the workers that would pay means fewer workers, down to
  // one with a single answer slot, as a thread that will not start does.
  size_t workers = std::max<size_t>(std::min<std::uint64_t>(chunking.workers, planned), 1);
  // A slot for each worker and one write's worth more keep them all busy while the writer
  // writes.
  const auto slotsFor = [&](size_t count) {
    return std::clamp<size_t>(std::min<std::uint64_t>(count + kWriteBatch, planned), 1, kMostAhead);
  };
  passes.slots = slotsFor(workers);
  for (;;) {
    Result<Workers> started = StartWorkers(workers, windowBytes, passes.slots * passes.slotBytes);
    if (!started.failure || (workers == 1 && passes.slots == 1)) {
      passes.workers = std::move(started.value);
      passes.answers.resize(passes.slots);
      return {std::move(passes), std::move(started.failure)};
    }
    if (workers > 1) {
      workers /= 2;
      passes.slots = slotsFor(workers);
    } else {
      passes.slots = 1;
    }
  }
}

Result<CheckedLines> CheckCodes(const CodeList& list, Passes& passes) {
  Pool& pool = *passes.workers;
  const size_t chunkBytes = passes.chunking.chunkBytes;
  std::vector<ChunkCheck> checks(kCheckAhead);
  CheckedLines upcs;
  Failure failure;
  Failure firstBad;
  std::uint64_t lineNumber = 0;  // lines in the chunks consumed so far
  std::uint64_t expectedStart = 0;
  auto produce = [&](std::uint64_t chunk, size_t worker) {
    return CheckChunk(list, chunkBytes, chunk, WorkerMemory(pool, worker),
                      checks[chunk % kCheckAhead]);
  };
  // Chunks are taken up in file order, so the first failure in the file wins, and each chunk's
  // lines must start where the lines before them ended: a chunk read after another program
  // moved a line feed would otherwise drop or repeat bytes.
  auto consume = [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t chunk = first; chunk < end; ++chunk) {
      ChunkCheck& check = checks[chunk % kCheckAhead];
      if (check.failure) {
        failure = std::move(check.failure);
        return false;
      }
      if (check.start != expectedStart) {
        failure = ListChanged(list.name);
        return false;
      }
      lineNumber += check.lines.lines;
      if (check.lines.tooLong) {
        failure = TooLong(list.name, lineNumber + 1);
        return false;
      }
      if (!firstBad) {
        firstBad = std::move(check.lines.badCharacter);
      }
      upcs.starts.push_back(check.start);
      upcs.fingerprints.push_back(check.fingerprint);
      expectedStart = check.end;
      if (check.listEnds) {
        upcs.starts.push_back(check.end);
        return false;
      }
    }
    return true;
  };
  RunChunks(pool, {std::numeric_limits<std::uint64_t>::max(), kCheckAhead, kCheckAhead}, produce,
            consume);
  // The answers' memory was faulted in while the first chunks were checked; the rest of it, and
  // any failure, are settled here, before the earlier answer is touched.
  if (!failure) {
    failure = MemoryFaultedIn(pool);
  }
  if (failure) {
    return {{}, std::move(failure)};
  }
  if (firstBad) {
    return {{}, std::move(firstBad)};
  }
  return {std::move(upcs), {}};
}

Failure WriteAnswer(const CheckedLines& upcs, const CodeList& list, Passes& passes, int answerFile,
                    std::string_view path) {
  Pool& pool = *passes.workers;
  const std::uint64_t chunks = upcs.fingerprints.size();
  auto slot = [&](std::uint64_t chunk) -> Passes::Slot& {
    return passes.answers[chunk % passes.slots];
  };
  auto slotMemory = [&](std::uint64_t chunk) {
    return SharedMemory(pool) + chunk % passes.slots * passes.slotBytes;
  };
  auto produce = [&](std::uint64_t chunk, size_t worker) {
    Passes::Slot& answer = slot(chunk);
    answer = {};
    const bool listEnds = chunk + 1 == chunks;
    Result<std::string_view> bytes = ReadAgain(list, upcs.starts[chunk], upcs.starts[chunk + 1],
                                               listEnds, WorkerMemory(pool, worker));
    if (bytes.failure) {
      answer.failure = std::move(bytes.failure);
      return true;
    }
    // The same bytes give the same answer; any others were never checked.
    if (Fingerprint(bytes.value) != upcs.fingerprints[chunk]) {
      answer.failure = ListChanged(list.name);
      return true;
    }
    const ChunkLines lines = ExtendLines(bytes.value, slotMemory(chunk));
    if (lines.tooLong || lines.badCharacter) {
      answer.failure = ListChanged(list.name);
      return true;
    }
    answer.answerBytes = lines.answerBytes;
    return false;
  };
  Failure failure;
  // The calling thread only writes: the answers of all the chunks ready, in one write.
  auto consume = [&](std::uint64_t first, std::uint64_t end) {
    iovec pieces[kMostAhead];
    size_t count = 0;
    for (std::uint64_t chunk = first; chunk < end && !slot(chunk).failure; ++chunk) {
      pieces[count++] = {slotMemory(chunk), slot(chunk).answerBytes};
    }
    if (const int error = WriteAll(answerFile, std::span(pieces, count)); error != 0) {
      failure = SystemFailure("write " + std::string(path), error);
      return false;
    }
    if (count < end - first) {
      failure = std::move(slot(first + count).failure);
      return false;
    }
    return true;
  };
  RunChunks(pool, {chunks, passes.slots, kWriteBatch}, produce, consume);
  return failure;
}
