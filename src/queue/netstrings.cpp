#include "queue/netstrings.h"

namespace qs {

NetstringsRead SplitNetstrings(std::string_view body, std::size_t maxMessages,
                               std::vector<std::string_view>* messages) {
  messages->clear();
  if (body.empty()) return NetstringsRead::kMalformed;
  std::size_t at = 0;
  while (at < body.size()) {
    if (messages->size() == maxMessages) {
      messages->clear();
      return NetstringsRead::kTooMany;
    }
    // The length: digits up to ":", no leading zero, never more than what
    // is left (so it cannot overflow either).
    const std::size_t digitsStart = at;
    std::size_t length = 0;
    bool tooLong = false;
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
      length = length * 10 + static_cast<std::size_t>(body[at] - '0');
      ++at;
      if (length > body.size()) {
        tooLong = true;
        break;
      }
    }
    const std::size_t digits = at - digitsStart;
    const bool leadingZero = digits > 1 && body[digitsStart] == '0';
    if (tooLong || digits == 0 || leadingZero || at >= body.size() || body[at] != ':') {
      messages->clear();
      return NetstringsRead::kMalformed;
    }
    ++at;  // ":"
    // The bytes and the "," after them.
    if (body.size() - at < length + 1 || body[at + length] != ',') {
      messages->clear();
      return NetstringsRead::kMalformed;
    }
    messages->push_back(body.substr(at, length));
    at += length + 1;
  }
  return NetstringsRead::kOk;
}

}  // namespace qs
