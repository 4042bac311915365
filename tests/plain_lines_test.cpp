/*
 * Holds ExtendPlainLines to a slow reference. PlainWalk works out the expected line count and
 * answer, or nullopt for refused input, and Extended packs what the real function returns into the
 * same Plain type, so that one equality covers both. The first test uses fixed cases, the second
 * generated digits with one byte changed and the end cut off.
 */
#include "plain_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct Plain {
  size_t lines;
  std::string answer;
  bool operator==(const Plain&) const = default;
};

// The same rule the plain way, byte by byte: only digits, line feeds and carriage returns
// right before a line feed, no 32 KiB without a line feed; digits weigh 3 and 1 from the left,
// the last byte of a line of even length is skipped.
std::optional<Plain> PlainWalk(std::string_view bytes) {
  size_t sinceFeed = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    const bool returnBeforeFeed = byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
    if (byte != '\n' && !returnBeforeFeed && (byte < '0' || byte > '9')) {
      return std::nullopt;
    }
    // A carriage return counts towards the run too: 32,767 bytes since the last feed pass, one
    // more is refused.
    sinceFeed = byte == '\n' ? 0 : sinceFeed + 1;
    if (sinceFeed >= 32 << 10) {
      return std::nullopt;
    }
  }
  Plain plain{0, ""};
  for (size_t start = 0; start < bytes.size(); ++plain.lines) {
    // Without a feed, find gives npos and min turns it into the size; `next` then lies past the
    // end and stops the loop.
    size_t end = std::min(bytes.find('\n', start), bytes.size());
    const size_t next = end + 1;
    end -= end > start && bytes[end - 1] == '\r' ? 1 : 0;
    const std::string line(bytes.substr(start, end - start));
    int sum = 0;
    // For "12" the 2 is skipped, so the sum is 3 and the digit 7. An empty line sums to 0, and the
    // outer % 10 turns 10 into 0.
    for (size_t i = 0; i < line.size() && !(i % 2 == 1 && i + 1 == line.size()); ++i) {
      sum += (line[i] - '0') * (i % 2 == 0 ? 3 : 1);
    }
    plain.answer += line + static_cast<char>('0' + (10 - sum % 10) % 10) + '\n';
    start = next;
  }
  return plain;
}

std::optional<Plain> Extended(std::string_view bytes) {
  // A lone feed becomes "0\n", two bytes for one; a last line without a feed gains one more, as
  // "7" becomes "79\n".
  std::string out(2 * bytes.size() + 1 + kPlainSlack, '\0');
  const std::optional<PlainLines> plain = ExtendPlainLines(bytes, out.data());
  const std::optional<PlainLines> counted = ExtendPlainLines(bytes, nullptr);
  EXPECT_EQ(plain.has_value(), counted.has_value());
  if (!plain) {
    return std::nullopt;
  }
  EXPECT_EQ(plain->lines, counted->lines);
  return Plain{plain->lines, out.substr(0, plain->answerBytes)};
}

TEST(ExtendPlainLines, TakesOnlyDigitsAndTheirTerminators) {
  struct Case {
    std::string bytes;
    std::optional<Plain> plain;
  };
  const Case cases[] = {
      {"", Plain{0, ""}},
      {"\n", Plain{1, "0\n"}},
      {"03600029145\r\n9638507\n12\n7", Plain{4, "036000291452\n96385074\n127\n79\n"}},
      {"1\r", std::nullopt},
      {"1\r\r\n", std::nullopt},
      {"1a\n", std::nullopt},
      {"1 \n", std::nullopt},
      {"1\xFF\n", std::nullopt},
      {std::string(63, '1') + "\r\n", PlainWalk(std::string(63, '1') + "\r\n")},  // two blocks
      {std::string(63, '1') + "\r1\n", std::nullopt},
      {std::string(127, '1') + "\r", std::nullopt},
      {std::string(40000, '1') + "\n", std::nullopt},  // too long to be proved short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 70));
    EXPECT_EQ(Extended(c.bytes), c.plain);
  }
}

TEST(ExtendPlainLines, AgreesWithTheWalkForEveryLengthAndEveryPlaceOfAStrayByte) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(3);
  std::string bytes;
  for (size_t length = 0; length <= 70; ++length) {  // past the 32 bytes taken at once
    for (size_t i = 0; i < length; ++i) {
      bytes += static_cast<char>('0' + random() % 10);
    }
    bytes += random() % 2 == 0 ? "\n" : "\r\n";
  }
  ASSERT_EQ(Extended(bytes), PlainWalk(bytes));
  for (size_t at = 0; at < 400; ++at) {
    // '/' and ':' are the neighbours of '0' and '9'; a stray feed is valid and splits the line.
    for (const char stray : {'\r', '\n', 'x', '\0', '\x80', '/', ':'}) {
      std::string changed = bytes;
      changed[at] = stray;
      // The cuts make the stray byte the last, then the last but one, then leave the input whole.
      for (const size_t length : {at + 1, at + 2, changed.size()}) {
        const std::string_view part = std::string_view(changed).substr(0, length);
        ASSERT_EQ(Extended(part), PlainWalk(part)) << at << " " << int{stray} << " " << length;
      }
    }
  }
}

}  // namespace
