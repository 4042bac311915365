// checkdigit: asks for a file of product codes, one a line, and replaces answer.txt in the
// working directory with every code followed by its check digit.

#include <unistd.h>

#include <cstdlib>

#include "code_list.h"
#include "console.h"
#include "error.h"
#include "new_answer.h"
#include "pass.h"
#include "place_answer.h"
#include "process.h"
#include "working_directory.h"

int main() {
  Error(PrepareProcess());
  auto [directory, directoryFailure] = WorkingDirectory();
  Error(directoryFailure);
  const std::string answerPath = directory + "/answer.txt";
  Print(answerPath + "\n");
  Print("What is the name of the file: ");

  auto [name, nameFailure] = ReadName(STDIN_FILENO);
  Error(nameFailure);

  // Runs here take turns from before the list is opened, since it may be another run's answer;
  // the new answer is made beside the earlier one, which nothing touches until the end.
  auto [answer, answerFailure] = PrepareAnswer(directory, answerPath);
  auto [list, openFailure] = OpenCodeList(name);
  Error(openFailure);
  auto [pass, memoryFailure] = PreparePass(list);
  Error(memoryFailure);
  // One reading of the list checks every line and writes its answer into the new file, so that
  // bad input, or any failure, never costs the earlier answer.
  const PassOutcome outcome = ExtendCodes(list, pass, answer.file, answerPath);
  Error(outcome.listFailure);
  Error(CloseCodeList(list));
  Error(outcome.badLine);
  Error(answerFailure);
  Error(outcome.writeFailure);
  // The one step that replaces the earlier answer, whole, with the new one, whole.
  Error(PlaceAnswer(answer, answerPath));
  // The workers are asleep and their memory is no longer needed: the system takes both back
  // at once, sooner than waking each thread to join it.
  std::exit(0);
}
