// The one rule every scanner of GBK text follows: a byte of 0x80 or above
// begins a double-byte character and takes the byte after it along, whatever
// that byte is. A separator byte in that second (trail) position is part of
// the character and separates nothing. A lead byte that is the last byte of
// its text is a character of one byte.
//
// Everything here works on byte strings and cannot fail.
#pragma once

#include <cstddef>
#include <string_view>

namespace qs {

// Whether the byte begins a double-byte character (0x80 or above).
constexpr bool IsLeadByte(char byte) { return static_cast<unsigned char>(byte) >= 0x80; }

// The byte count of the character that begins at text[at]: 2 for a lead byte
// with a byte after it, 1 for any other byte (a lead byte that is the last
// byte included), 0 when `at` is at or past the end.
constexpr std::size_t CharLengthAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  return IsLeadByte(text[at]) && at + 1 < text.size() ? 2 : 1;
}

// Scans `text` character by character from `from` (taken as the start of a
// character) for a single-byte character c for which isWanted(c) holds, and
// returns its offset. When there is none, returns where the next character
// would begin: text.size(), or text.size() + 1 when the text ends with a lead
// byte whose trail byte lies beyond it, so a scan of a stream read in blocks
// goes on in the next block at the returned offset minus text.size(). A
// `from` at or past the end comes back unchanged.
template <typename IsWanted>
constexpr std::size_t FindSingleByteChar(std::string_view text, std::size_t from,
                                         IsWanted isWanted) {
  std::size_t at = from;
  while (at < text.size()) {
    if (IsLeadByte(text[at])) {
      at += 2;
    } else if (isWanted(text[at])) {
      return at;
    } else {
      ++at;
    }
  }
  return at;
}

// The offset of the first occurrence of `pattern` that begins at the start of
// a character, scanning from `from` (taken as the start of a character).
// npos when there is none, when `pattern` is empty or `from` is past the end.
// A caller that goes on after a match takes the end of the match as the start
// of the next character.
constexpr std::size_t FindAtCharStart(std::string_view text, std::string_view pattern,
                                      std::size_t from = 0) {
  if (pattern.empty() || from > text.size()) return std::string_view::npos;
  for (std::size_t at = from; text.size() - at >= pattern.size(); at += CharLengthAt(text, at)) {
    if (text.compare(at, pattern.size(), pattern) == 0) return at;
  }
  return std::string_view::npos;
}

}  // namespace qs
