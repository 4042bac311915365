#include "answer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "check_digit.h"
#include "io.h"

Result<std::string> ExtendCodes(const CodeList& upcs) {
  std::string gtins;
  gtins.reserve(upcs.lineCount);
  for (std::string_view rest = upcs.bytes(); !rest.empty();) {
    const SplitLine split = SplitFirstLine(rest);
    Result<int> digit = CheckDigit(split.line);
    if (digit.failure) {
      return {{}, std::move(digit.failure)};
    }
    gtins += static_cast<char>('0' + digit.value);
    rest = split.rest;
  }
  return {std::move(gtins), {}};
}

Failure RemoveExisting(const std::string& path) {
  struct stat status {};
  // A path whose status cannot be read (missing, a dangling link) has nothing to remove.
  if (stat(path.c_str(), &status) != 0) {
    return {};
  }
  if (unlink(path.c_str()) == 0) {
    return {};
  }
  const int fileError = errno;
  if (rmdir(path.c_str()) == 0) {
    return {};
  }
  const int directoryError = errno;
  return SystemFailure("remove " + path, directoryError == ENOTDIR ? fileError : directoryError);
}

Result<int> CreateAnswerFile(const std::string& path) {
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) {
    return {-1, SystemFailure("open " + path, errno)};
  }
  return {file, {}};
}

Failure WriteAnswer(int file, std::string_view path, const CodeList& upcs, std::string_view gtins,
                    size_t blockBytes) {
  // One write per line would cost a system call per code; whole lines per block keep the
  // file a prefix of the answer whenever a write fails.
  const std::unique_ptr<char[]> block(new char[blockBytes]);
  size_t used = 0;
  size_t index = 0;
  for (std::string_view rest = upcs.bytes(); !rest.empty(); ++index) {
    const SplitLine split = SplitFirstLine(rest);
    if (used + split.line.size() + 2 > blockBytes) {
      if (const int error = WriteAll(file, {block.get(), used}); error != 0) {
        return SystemFailure("write " + std::string(path), error);
      }
      used = 0;
    }
    std::memcpy(block.get() + used, split.line.data(), split.line.size());
    used += split.line.size();
    block[used++] = gtins[index];
    block[used++] = '\n';
    rest = split.rest;
  }
  if (const int error = WriteAll(file, {block.get(), used}); error != 0) {
    return SystemFailure("write " + std::string(path), error);
  }
  return {};
}
