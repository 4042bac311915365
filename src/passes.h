#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "code_list.h"
#include "extend_lines.h"
#include "failure.h"
#include "threads.h"

// The list is read twice in chunks of this many bytes. A chunk owns the lines that start in
// it, so chunks can be taken apart and in any order.
inline constexpr size_t kChunkBytes = size_t{128} << 10;

// How a code list is cut into chunks and shared out.
struct Chunking {
  size_t chunkBytes = kChunkBytes;
  size_t workers = WorkerCount();
};

// The workers and all the memory both passes over one list need, taken before either runs.
struct Passes {
  Chunking chunking;
  Workers workers;
  size_t slots = 0;  // chunks whose answers can wait for the writer at once
  size_t slotBytes = 0;
  struct Slot {
    Failure failure;
    size_t answerBytes = 0;
  };
  std::vector<Slot> answers;
};

// Starts the workers that pay for a list of the planned size and takes their memory, fewer of
// them when it cannot be had for all. Fails with "mmap: cannot allocate memory" when it cannot be
// had even for one.
Result<Passes> PreparePasses(const CodeList& list, const Chunking& chunking = {});

// The lines pass 1 checked: where the lines of each chunk start in the list, with where the
// list ends last, and a fingerprint of each chunk's bytes, which pass 2 must find again.
struct CheckedLines {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> fingerprints;
};

// Checks every line of `list`, and returns where its lines are. Fails with the first, in file
// order, of a read failure, a line too long ("read NAME: line N: token too long") and a list
// that changed under the reading (ListChanged); failing those, with "mmap: REASON" when the
// workers could not fault in their memory, and then with the failure of the first line that does
// not check.
Result<CheckedLines> CheckCodes(const CodeList& list, Passes& passes);

// Reads the lines of `upcs` again and writes each, its check digit and a line feed to
// `answerFile`, in order. Fails with "write PATH: REASON", leaving a byte prefix of the answer in
// the file, with a read failure, or with ListChanged when a chunk's bytes are not those pass 1
// checked, before any byte of that chunk is written. Takes no memory but for a failure's message.
Failure WriteAnswer(const CheckedLines& upcs, const CodeList& list, Passes& passes, int answerFile,
                    std::string_view path);
