// Every example that the README and the manual page show runs here against the built program,
// so that neither can drift from what it does. An example is a block of commands, each after
// "$ ", with the output it prints (standard output and error together) on the lines after it;
// a block runs in an empty directory of its own, shown as /home/ana/work, with checkdigit on the
// PATH, and a failure's stamp may be any time.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

struct Step {
  std::string command;
  std::string output;
};

struct Example {
  std::string where;  // the document and the line the block starts at
  std::vector<Step> steps;
};

// Returns the blocks of `document` that open with a line `open` and close with `close`, each
// line passed through `plain`.
template <typename Plain>
std::vector<Example> BlocksOf(const std::string& document, const std::string& open,
                              const std::string& close, Plain plain) {
  std::vector<Example> examples;
  std::ifstream in(fs::path(CHECKDIGIT_SOURCE_DIR) / document);
  bool inside = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!inside && line == open) {
      inside = true;
      examples.push_back({document + ":" + std::to_string(number), {}});
    } else if (inside && line == close) {
      inside = false;
    } else if (inside) {
      const std::string text = plain(line);
      std::vector<Step>& steps = examples.back().steps;
      if (text.starts_with("$ ")) {
        steps.push_back({text.substr(2), ""});
      } else if (!steps.empty()) {
        steps.back().output += text + "\n";
      }
    }
  }
  return examples;
}

// The manual page's few escapes, as the reader sees them.
std::string Unescaped(std::string line) {
  const std::pair<std::string, std::string> escapes[] = {
      {"\\&", ""}, {"\\e", "\\"}, {"\\-", "-"}, {"\\(aq", "'"}};
  for (const auto& [escape, shown] : escapes) {
    for (size_t at = line.find(escape); at != std::string::npos;
         at = line.find(escape, at + shown.size())) {
      line.replace(at, escape.size(), shown);
    }
  }
  return line;
}

// Returns `output` with the working directory shown as the documents show it, and any stamp as
// the same one.
std::string AsDocumented(std::string output, const fs::path& directory) {
  for (size_t at = output.find(directory.string()); at != std::string::npos;
       at = output.find(directory.string(), at)) {
    output.replace(at, directory.string().size(), "/home/ana/work");
  }
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd";
  for (size_t at = 0; at + kStamp.size() <= output.size(); ++at) {
    bool stamp = true;
    for (size_t i = 0; stamp && i < kStamp.size(); ++i) {
      const char c = output[at + i];
      stamp = kStamp[i] == 'd' ? c >= '0' && c <= '9' : c == kStamp[i];
    }
    if (stamp) {
      output.replace(at, kStamp.size(), "YYYY/MM/DD hh:mm:ss");
    }
  }
  return output;
}

// Runs `command` with bash in `directory`, `bin` first on the PATH; returns what it printed.
std::string Output(const std::string& command, const fs::path& directory, const fs::path& bin) {
  const fs::path script = bin / "step.sh";
  std::ofstream(script) << "cd '" << directory.string() << "' || exit\nexport PATH='"
                        << bin.string() << "':\"$PATH\"\n{\n"
                        << command << "\n} 2>&1\n";
  FILE* pipe = popen(("timeout 60 bash '" + script.string() + "' </dev/null").c_str(), "r");
  std::string output;
  char buffer[4096];
  for (size_t got = 0; pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  if (pipe != nullptr) {
    pclose(pipe);
  }
  return output;
}

void RunExamples(const std::vector<Example>& examples) {
  ASSERT_FALSE(examples.empty()) << "no examples found";
  const fs::path bin = MakeScratchDirectory("example-bin");
  // The program as the examples call it, under the emulator where there is one.
  std::ofstream(bin / "checkdigit") << "#!/bin/sh\nexec " << ProgramCommand() << " \"$@\"\n";
  fs::permissions(bin / "checkdigit", fs::perms::owner_all, fs::perm_options::add);
  for (const Example& example : examples) {
    SCOPED_TRACE(example.where);
    const fs::path directory = MakeScratchDirectory("example");
    for (const Step& step : example.steps) {
      EXPECT_EQ(AsDocumented(Output(step.command, directory, bin), directory),
                AsDocumented(step.output, directory))
          << "$ " << step.command;
    }
    RemoveScratchDirectory(directory);
  }
  RemoveScratchDirectory(bin);
}

TEST(Examples, EveryExampleOfTheReadmeRunsAsShown) {
  RunExamples(BlocksOf("README.md", "```console", "```", [](std::string line) { return line; }));
}

TEST(Examples, EveryExampleOfTheManualPageRunsAsShown) {
  RunExamples(BlocksOf("man/checkdigit.1.in", ".EX", ".EE", Unescaped));
}

}  // namespace
