/*
 * Works out the expected answer for a whole list line by line: PlainWalk splits the list and
 * strips terminators, and PlainDigit judges each line until one fails.
 */
#include "plain_walk.h"

std::optional<int> PlainDigit(std::string_view line) {
  int sum = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Leaves before the digit check, so "1x" passes with digit 7.
    if (i % 2 == 1 && i + 1 == line.size()) {
      break;
    }
    if (line[i] < '0' || line[i] > '9') {
      return std::nullopt;
    }
    sum += (line[i] - '0') * (i % 2 == 0 ? 3 : 1);
  }
  return (10 - sum % 10) % 10;
}

PlainList PlainWalk(std::string_view list) {
  PlainList walked;
  for (size_t start = 0; start < list.size();) {
    const size_t feed = list.find('\n', start);
    const size_t end = feed == std::string_view::npos ? list.size() : feed;
    // Measured with any carriage return still on: 65,535 bytes pass, 65,536 end the walk.
    if (end - start >= 65536) {
      walked.tooLongLine = walked.lines + 1;
      walked.tooLongStart = start;
      break;
    }
    ++walked.lines;
    std::string line(list.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    start = end + 1;
    // After a bad line the answer stays as it is, but counting goes on.
    if (walked.badLine) {
      continue;
    }
    const std::optional<int> digit = PlainDigit(line);
    if (!digit) {
      walked.badLine = line;
      continue;
    }
    walked.answer += line + static_cast<char>('0' + *digit) + '\n';
  }
  return walked;
}
