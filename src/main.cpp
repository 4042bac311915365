// checkdigit: asks for a file of product codes, one a line, and replaces answer.txt in the
// working directory with every code followed by its check digit.

#include <unistd.h>

#include <cstdlib>

#include "answer_file.h"
#include "code_list.h"
#include "console.h"
#include "error.h"
#include "passes.h"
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
  const std::string name(TrimSpace(input.view()));

  // Runs here take turns from before the list is opened, since it may be another run's answer.
  LockDirectory(directory);
  auto [list, openFailure] = OpenCodeList(name);
  Error(openFailure);
  auto [passes, noPasses] = PreparePasses(list);
  Error(noPasses);
  // Every line is checked before the answer file is touched, so bad input never costs the
  // earlier answer.
  auto [upcs, badList] = CheckCodes(list, passes);
  Error(badList);
  auto [answerSlot, noSlot] = ReserveDescriptor(answerPath);
  Error(noSlot);

  // The point of no return: every thread, buffer and descriptor the rest needs is in hand, and
  // only the writes and a list that no longer reads as it did can fail from here on.
  auto [answerFile, noAnswer] = ReplaceAnswer(answerPath, answerSlot);
  Error(noAnswer);
  // The list is read a second time, through the same descriptor, so it may be answer.txt.
  Error(WriteAnswer(upcs, list, passes, answerFile, answerPath));
  Error(CloseCodeList(list));
  close(answerFile);  // not tested: every byte has already been handed to the kernel
  // The workers are asleep and their memory is no longer needed: the system takes both back
  // at once, sooner than waking each thread to join it.
  std::exit(0);
}
