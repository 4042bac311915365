#include "pass.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "extend_lines.h"
#include "io.h"
#include "lines.h"
#include "round_up.h"

namespace {

// The writer writes the answers of this many chunks at most in one write, a little under 1
// MiB, so that the workers refill the slots of one write while the writer writes the next;
// each slot more is 640 KiB of memory.
constexpr size_t kWriteBatch = 3;

// The disk is started on the answer's pages each time this many more have been written.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{4} << 20;

// The answer leaves the page cache as it reaches the disk, all but its last this many bytes: a
// large answer then reuses a little memory instead of taking its size in memory untouched for a
// while, which a virtual machine is slow to give, and in other files' cached pages.
constexpr std::uint64_t kCachedBytes = std::uint64_t{128} << 20;

// Past its first few MiB, the answer's room is reserved this far ahead of the writing: the
// writes then find their blocks in place, which takes a tenth off a large list's time.
constexpr std::uint64_t kReservedAhead = std::uint64_t{16} << 20;

size_t AnswerSlotBytes(size_t chunkBytes) {
  // A chunk owns at most its own bytes and the longest line past it; slots start on cache lines.
  return static_cast<size_t>(RoundUp(AnswerRoom(chunkBytes + kMaxLineBytes), 64));
}

// A worker's memory: the buffer its chunks are read into, then, where other threads write the
// answers out, the staging of its answers. The calling thread alone writes its own.
size_t StagingAt(size_t chunkBytes) {
  return static_cast<size_t>(RoundUp(ChunkBufferBytes(chunkBytes), 64));
}

size_t WorkerBytes(size_t chunkBytes, bool staged) {
  return staged ? StagingAt(chunkBytes) + kStagingBytes : ChunkBufferBytes(chunkBytes);
}

// What came of one chunk, waiting in its slot to be taken up in order.
struct Slot {
  Failure failure;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool listEnds = false;
  ChunkLines lines;
};

Failure TooLong(std::string_view name, std::uint64_t lineNumber) {
  return {"read " + std::string(name) + ": line " + std::to_string(lineNumber) +
          ": token too long"};
}

// Takes up the chunks in file order, as the plain walk would meet their lines: the first failure
// in the file wins, each chunk's lines must start where those before them ended (a chunk read
// after another program moved a line feed would otherwise drop or repeat bytes), and the
// answers are written up to the first line that does not check.
class InOrder {
 public:
  InOrder(const CodeList& list, int answerFile, std::string_view path)
      : list_(list), answerFile_(answerFile), path_(path) {}

  // Takes up one chunk, its answer at `answer`; returns false when no chunk after it counts.
  bool Take(Slot& slot, char* answer) {
    if (slot.failure) {
      outcome_.listFailure = std::move(slot.failure);
      return false;
    }
    if (slot.start != expectedStart_) {
      outcome_.listFailure = ListChanged(list_.name);
      return false;
    }
    lineNumber_ += slot.lines.lines;
    if (slot.lines.tooLong) {
      outcome_.listFailure = TooLong(list_.name, lineNumber_ + 1);
      return false;
    }
    if (!outcome_.badLine) {
      outcome_.badLine = std::move(slot.lines.badCharacter);
    }
    if (!outcome_.badLine && answerFile_ >= 0 && !outcome_.writeFailure) {
      pieces_[count_++] = {answer, slot.lines.answerBytes};
    }
    expectedStart_ = slot.end;
    return !slot.listEnds;
  }

  // Writes the answers taken up since the last write, in one write, and starts the disk on
  // every few MiB written, so that the answer is nearly all on the disk by the time the last
  // step waits for it.
  void Write() {
    size_t bytes = 0;
    for (size_t i = 0; i < count_; ++i) {
      bytes += pieces_[i].iov_len;
    }
    if (written_ >= kWritebackBytes && written_ + bytes > reserved_) {
      // Only a hint: a file system that cannot reserve finds the blocks as it writes.
      static_cast<void>(Reserve(answerFile_, written_, kReservedAhead));
      reserved_ = written_ + kReservedAhead;
    }
    int error = WriteAll(answerFile_, std::span(pieces_.data(), count_)).error;
    count_ = 0;
    if (error == 0 && (written_ += bytes) - writtenBack_ >= kWritebackBytes) {
      error = StartWriteback(answerFile_, writtenBack_, written_ - writtenBack_).error;
      writtenBack_ = written_;
      LeaveCacheBehind();
    }
    if (error != 0) {
      outcome_.writeFailure = SystemFailure("write " + std::string(path_), error);
    }
  }

  // Gives back the room reserved past the answer's end.
  void GiveBackRoom() {
    if (reserved_ > written_ && !outcome_.writeFailure) {
      if (const Call<> cut = Truncate(answerFile_, written_); cut.error != 0) {
        outcome_.writeFailure = SystemFailure("write " + std::string(path_), cut.error);
      }
    }
  }

  PassOutcome Outcome() && { return std::move(outcome_); }

 private:
  // Asks the pages the disk was started on a while ago to leave the cache: only a hint, which
  // leaves those still being written. Ranges end on 64 KiB: no page of any size is in two.
  void LeaveCacheBehind() {
    constexpr std::uint64_t kAlign = 64 << 10;
    if (writtenBack_ >= cached_ + kCachedBytes + kAlign) {
      const std::uint64_t end = (writtenBack_ - kCachedBytes) / kAlign * kAlign;
      static_cast<void>(LeaveCache(answerFile_, cached_, end - cached_));
      cached_ = end;
    }
  }

  const CodeList& list_;
  const int answerFile_;
  const std::string_view path_;
  PassOutcome outcome_;
  std::uint64_t lineNumber_ = 0;  // lines in the chunks taken up so far
  std::uint64_t expectedStart_ = 0;
  std::array<iovec, kMostAhead> pieces_{};  // a batch is never more chunks than the slots
  size_t count_ = 0;
  std::uint64_t written_ = 0;      // bytes of answer written
  std::uint64_t writtenBack_ = 0;  // ... of which the disk was started on
  std::uint64_t reserved_ = 0;     // the answer's room asked for so far
  std::uint64_t cached_ = 0;       // the answer's pages before this were asked to leave the cache
};

// Starts `workers` workers for `pass`, of `planned` chunks, with their memory. Memory that cannot
// be had for all of them means fewer workers, down to one with a single answer slot, as a thread
// that will not start does. Fails as StartWorkers does when even that cannot be had.
Failure StartFitting(Pass& pass, size_t workers, std::uint64_t planned) {
  // A slot for each worker and one write's worth more keep them all busy while the writer
  // writes.
  const auto slotsFor = [&](size_t count) {
    return std::clamp<size_t>(std::min<std::uint64_t>(count + kWriteBatch, planned), 1, kMostAhead);
  };
  pass.slots = slotsFor(workers);
  for (;;) {
    pass.staged = workers > 1;
    Result<Workers> started = StartWorkers(
        workers, WorkerBytes(pass.chunking.chunkBytes, pass.staged), pass.slots * pass.slotBytes);
    if (!started.failure || (workers == 1 && pass.slots == 1)) {
      pass.workers = std::move(started.value);
      return std::move(started.failure);
    }
    if (workers > 1) {
      workers /= 2;
      pass.slots = slotsFor(workers);
    } else {
      pass.slots = 1;
    }
  }
}

}  // namespace

Result<Pass> PreparePass(const CodeList& list, const Chunking& requested) {
  Pass pass;
  Chunking& chunking = pass.chunking;
  chunking = requested;
  // Most lists are small; memory for a whole chunk would be most of what such a run touches.
  constexpr size_t kSmallestChunk = 4096;
  if (!list.stream && list.plannedSize < chunking.chunkBytes) {
    const auto size = static_cast<size_t>(list.plannedSize);
    chunking.chunkBytes =
        std::min(chunking.chunkBytes, static_cast<size_t>(RoundUp(size, kSmallestChunk)));
  }
  pass.slotBytes = AnswerSlotBytes(chunking.chunkBytes);
  // A list read in order tells no size: it gets every worker that could pay.
  const std::uint64_t planned =
      list.stream ? kMostAhead
                  : std::max<std::uint64_t>(UnitsFor(list.plannedSize, chunking.chunkBytes), 1);
  if (chunking.workers == 0) {
    chunking.workers = planned > 1 ? WorkerCount() : 1;
  }
  const size_t workers = std::max<size_t>(std::min<std::uint64_t>(chunking.workers, planned), 1);
  Failure started = StartFitting(pass, workers, planned);
  return {std::move(pass), std::move(started)};
}

PassOutcome ExtendCodes(CodeList& list, Pass& pass, int answerFile, std::string_view path) {
  Pool& pool = *pass.workers;
  const size_t chunkBytes = pass.chunking.chunkBytes;
  std::vector<Slot> slots(pass.slots);
  const auto answerMemory = [&](std::uint64_t chunk) {
    return SharedMemory(pool) + chunk % pass.slots * pass.slotBytes;
  };
  auto produce = [&](std::uint64_t chunk, size_t worker) {
    Slot& slot = slots[chunk % pass.slots];
    char* const memory = WorkerMemory(pool, worker);
    Chunk read = ReadChunk(list, chunk, chunkBytes, memory);
    slot.failure = std::move(read.failure);
    slot.start = read.start;
    slot.end = read.start + read.lines.size();
    slot.listEnds = read.listEnds;
    slot.lines = pass.staged ? ExtendLinesStreamed(read.lines, answerMemory(chunk),
                                                   memory + StagingAt(chunkBytes))
                             : ExtendLines(read.lines, answerMemory(chunk));
    return slot.listEnds || slot.lines.tooLong;
  };
  InOrder inOrder(list, answerFile, path);
  // The calling thread only takes up and writes: the answers of all the chunks ready, in one
  // write.
  auto consume = [&](std::uint64_t first, std::uint64_t end) {
    bool more = true;
    for (std::uint64_t chunk = first; more && chunk < end; ++chunk) {
      more = inOrder.Take(slots[chunk % pass.slots], answerMemory(chunk));
    }
    inOrder.Write();
    return more;
  };
  Failure noMemory = RunChunks(pool, {pass.slots, kWriteBatch}, produce, consume);
  inOrder.GiveBackRoom();
  PassOutcome outcome = std::move(inOrder).Outcome();
  if (noMemory) {
    outcome.listFailure = std::move(noMemory);
  }
  return outcome;
}
