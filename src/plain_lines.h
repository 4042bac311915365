#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Returns the number of line feeds in `bytes` when every byte is an ASCII digit, a line feed,
// or a carriage return right before a line feed, and no 32 KiB stretch lacks a line feed;
// otherwise nothing. Such lines all check and none is too long, so a chunk made of them needs
// no walk line by line; anything else is left to the walk, which knows the exact failure.
std::optional<size_t> CountPlainLines(std::string_view bytes);
