/*
 * Peels lines off a byte string one by one until it is empty or a line is too long, then compares
 * them with a table of expected lines.
 */
#include "lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits all of `bytes`, which ends where the list ends, into its lines.
std::vector<std::string> Lines(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::string_view rest = bytes; !rest.empty();) {
    const SplitLine split = SplitFirstLine(rest);
    if (split.tooLong) {
      lines.emplace_back("<too long>");
      // Nothing after an overlong line is split, so a "2" following one never shows up.
      break;
    }
    lines.emplace_back(split.line);
    // The length includes the line ending: for "a\r\nb" it must be 3, leaving "b".
    rest.remove_prefix(split.length);
  }
  return lines;
}

TEST(SplitFirstLine, EndsLinesAtLineFeedsAndDropsOneCarriageReturn) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string bytes;
    Strings lines;
  };
  // A carriage return counts towards the limit, so this length fits before "\n" but not before
  // "\r\n".
  const std::string longest(kMaxLineBytes - 1, '1');
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\n\r", {"a", ""}},
      {"a\r", {"a"}},
      {"\r\r", {"\r"}},
      {"\xEF\xBB\xBF"
       "a\n",
       {"\xEF\xBB\xBF"
        "a"}},
      {longest + "\n" + longest, {longest, longest}},
      {std::string(kMaxLineBytes - 2, '2') + "\r\n", {std::string(kMaxLineBytes - 2, '2')}},
      {"1\n" + longest + "1", {"1", "<too long>"}},
      {"1\n" + longest + "1\n2\n", {"1", "<too long>"}},
      {longest + "\r\n", {"<too long>"}},
  };
  for (const Case& c : cases) {
    // Cut short because some cases run past the line limit.
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(Lines(c.bytes), c.lines);
  }
}

}  // namespace
