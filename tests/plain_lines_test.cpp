#include "plain_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The same rule byte by byte.
std::optional<size_t> Plain(std::string_view bytes) {
  size_t feeds = 0;
  size_t sinceFeed = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    const bool returnBeforeFeed = byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
    if (byte != '\n' && !returnBeforeFeed && (byte < '0' || byte > '9')) {
      return std::nullopt;
    }
    feeds += byte == '\n' ? 1 : 0;
    sinceFeed = byte == '\n' ? 0 : sinceFeed + 1;
    if (sinceFeed >= 32 << 10) {
      return std::nullopt;
    }
  }
  return feeds;
}

TEST(CountPlainLines, AcceptsOnlyDigitsAndTheirTerminators) {
  struct Case {
    std::string bytes;
    std::optional<size_t> feeds;
  };
  const Case cases[] = {
      {"", 0},
      {"\n", 1},
      {"12\n34\r\n5", 2},
      {"1\r", std::nullopt},
      {"1\r\r\n", std::nullopt},
      {"1a\n", std::nullopt},
      {"1 \n", std::nullopt},
      {"1\xFF\n", std::nullopt},
      {std::string(63, '1') + "\r\n", 1},  // CR LF across two blocks
      {std::string(63, '1') + "\r1\n", std::nullopt},
      {std::string(127, '1') + "\r", std::nullopt},
      {std::string(40000, '1') + "\n", std::nullopt},  // too long to be proved short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 70));
    EXPECT_EQ(CountPlainLines(c.bytes), c.feeds);
  }
}

TEST(CountPlainLines, AgreesWithTheByteByByteRuleOnEveryPlaceOfAStrayByte) {
  std::mt19937 random(3);
  std::string bytes;
  while (bytes.size() < 300) {
    bytes += std::to_string(random() % 100000) + (random() % 2 == 0 ? "\n" : "\r\n");
  }
  // Each offset within a block and across block edges, and each kind of stray byte.
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (const char stray : {'\r', '\n', 'x', '\0', '\x80', '/', ':'}) {
      std::string changed = bytes;
      changed[at] = stray;
      for (const size_t length : {at + 1, changed.size()}) {
        const std::string_view part = std::string_view(changed).substr(0, length);
        ASSERT_EQ(CountPlainLines(part), Plain(part)) << at << " " << int{stray} << " " << length;
      }
    }
  }
}

}  // namespace
