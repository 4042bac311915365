#pragma once

#include <cstddef>
#include <string_view>

#include "code_list.h"
#include "failure.h"
#include "plain_lines.h"
#include "threads.h"

// What the lines that start in one chunk come to.
struct ChunkLines {
  size_t lines = 0;        // lines before the first one that is too long
  bool tooLong = false;    // a line that starts in the chunk is too long
  Failure badCharacter;    // CheckDigit's failure for the first line that does not check
  size_t answerBytes = 0;  // bytes written to `out`
};

// Returns the room the answer of one window's lines needs: a line grows by its digit and a
// line feed, and takes at least one byte.
inline size_t AnswerBytes(size_t windowBytes) { return 2 * windowBytes + 1; }

// Splits the lines that start in [window.begin, window.end) and checks each. When `out` is
// given (AnswerBytes(window.bytes.size()) + kPlainSlack bytes), writes each line followed by
// its check digit and a line feed there, up to the first line that is too long or does not
// check.
ChunkLines ExtendChunk(const Window& window, char* out);

// How a code list is cut into chunks and handed to threads.
struct Chunking {
  size_t chunkBytes = size_t{512} << 10;
  size_t workers = WorkerCount();
};

// Checks every line of `upcs`. Fails with the first, in file order, of a read failure and a
// line too long ("read NAME: line N: token too long"); failing those, with the failure of the
// first line that does not check.
Failure CheckCodes(const CodeList& upcs, const Chunking& chunking = {});

// Reads `upcs` again and writes every line, its check digit and a line feed to `answerFile`,
// in order. Fails with "write PATH: REASON", leaving a byte prefix of the answer in the file,
// or with a read failure; a line that no longer checks, or a list that is no longer the size
// it was, fails with ListChanged before any byte of its chunk is written.
Failure WriteAnswer(const CodeList& upcs, int answerFile, std::string_view path,
                    const Chunking& chunking = {});
