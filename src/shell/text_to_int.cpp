#include "shell/text_to_int.h"

#include <cstddef>

#include "support/gbk.h"

namespace qs {
namespace {

// One character of GBK text read as ASCII where it has an ASCII reading;
// returns the byte count it took (1 or 2). A character with no ASCII
// reading comes back as 0, which matches no test below.
std::size_t ReadAsciiChar(std::string_view text, std::size_t at, char* out) {
  if (CharLengthAt(text, at) == 1) {
    // A lone lead byte at the very end has no ASCII reading.
    *out = IsLeadByte(text[at]) ? 0 : text[at];
    return 1;
  }
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const unsigned char trail = static_cast<unsigned char>(text[at + 1]);
  if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) {
    *out = static_cast<char>(trail - 0x80);  // full-width '!' .. '~'
  } else if (lead == 0xA1 && trail == 0xA1) {
    *out = ' ';  // ideographic space
  } else {
    *out = 0;
  }
  return 2;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

int32_t TextToInt(std::string_view gbk) {
  std::size_t at = 0;
  char c = 0;
  std::size_t width = 0;
  auto peek = [&]() {
    if (at >= gbk.size()) return false;
    width = ReadAsciiChar(gbk, at, &c);
    return true;
  };

  while (peek() && IsBlank(c)) at += width;

  bool negative = false;
  if (peek() && (c == '+' || c == '-')) {
    negative = (c == '-');
    at += width;
  }

  // Unsigned arithmetic wraps by definition; the final conversion to
  // int32_t is modular since C++20.
  uint32_t value = 0;
  while (peek() && c >= '0' && c <= '9') {
    value = value * 10u + static_cast<uint32_t>(c - '0');
    at += width;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

}  // namespace qs
