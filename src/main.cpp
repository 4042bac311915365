// checkdigit: asks for a file of product codes, one a line, and replaces answer.txt in the
// working directory with every code followed by its check digit.

#include <unistd.h>

#include "answer_file.h"
#include "code_list.h"
#include "console.h"
#include "error.h"
#include "extend_codes.h"
#include "process.h"
#include "trim.h"
#include "working_directory.h"

int main() {
  Error(PrepareProcess());
  auto [directory, noDirectory] = WorkingDirectory();
  Error(noDirectory);
  const std::string answerPath = directory + "/answer.txt";
  Print(answerPath + "\n");
  Print("What is the name of the file: ");

  auto [input, noInput] = ReadLine(STDIN_FILENO);
  Error(noInput);
  const std::string name(TrimSpace(input));

  auto [file, openFailure] = OpenCodeList(name);
  Error(openFailure);
  auto [upcs, readFailure] = ReadCodeList(file, name);
  Error(readFailure);
  // Every line is checked before the answer file is touched, so bad input never costs the
  // earlier answer.
  Error(CheckCodes(upcs));

  // Two runs here at once would remove each other's answer or write into the same file.
  [[maybe_unused]] const int directoryLock = LockDirectory(directory);
  Error(RemoveExisting(answerPath));
  auto [answerFile, createFailure] = CreateAnswerFile(answerPath);
  Error(createFailure);
  // The list is read a second time, through the same descriptor, so it may be answer.txt.
  Error(WriteAnswer(upcs, answerFile, answerPath));
  Error(CloseCodeList(file, name));
  close(answerFile);  // not tested: every byte has already been handed to the kernel
  return 0;
}
