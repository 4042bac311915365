#pragma once

#include <cstddef>
#include <string_view>

#include "failure.h"

// What the lines of some bytes come to.
struct ChunkLines {
  size_t lines = 0;        // lines walked, not counting one that is too long
  bool tooLong = false;    // a line too long stopped the walk
  Failure badCharacter;    // CheckDigit's failure for the first line that does not check
  size_t answerBytes = 0;  // bytes written to `out`
};

// The room ExtendLines may write to past the answer's last byte.
inline constexpr size_t kAnswerSlack = 32;

// Returns the room ExtendLines needs for the answer of `size` bytes: each line grows by its
// digit and a line feed, and takes at least one byte.
inline size_t AnswerRoom(size_t size) { return 2 * size + 1 + kAnswerSlack; }

// Walks the lines of `bytes`, which end right after a line feed or at the end of the list, by
// the rules of SplitFirstLine and CheckDigit: counts them, checks each up to the first that does
// not check (later ones are only measured), and stops at the first that is too long. Writes to
// `out` (AnswerRoom(bytes.size()) bytes) each line up to the first that does not check,
// followed by its check digit and a line feed.
ChunkLines ExtendLines(std::string_view bytes, char* out);

// The memory ExtendLinesStreamed stages an answer in, a piece of the bytes at a time.
inline constexpr size_t kStagingBytes = size_t{64} << 10;

// ExtendLines, with the answer made a piece at a time in `staging` (kStagingBytes) and streamed
// from there to `out` past the caches; both must be aligned to 16 bytes. An answer that another
// thread writes out then costs no traffic between their caches while it is being made, which
// pays on short lines, where every line is several stores.
ChunkLines ExtendLinesStreamed(std::string_view bytes, char* out, char* staging);

// Returns the name of the kernel ExtendLines takes on this CPU: "avx2", "sse2" or "byte by
// byte".
const char* ExtendLinesKernel();

// ExtendLines on the instructions every CPU of the architecture has (SSE2 on x86-64), where
// ExtendLines takes wider ones when the CPU has them.
ChunkLines ExtendLinesBaseline(std::string_view bytes, char* out);

// ExtendLines a byte at a time, with no vector instructions: what the other two are on CPUs
// without them. The tests and the fuzzer hold all three to the same plain walk of the rules.
ChunkLines ExtendLinesByteByByte(std::string_view bytes, char* out);
