// The body of a batch put: a sequence of netstrings, each message written as
// its length in decimal ASCII, ":", its bytes and ",", one after another
// ("5:hello,0:,3:abc,"). The messages may hold any bytes; the length tells
// where each one ends, so nothing in them needs escaping.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qs {

enum class NetstringsRead {
  kOk,         // the whole body is one or more netstrings
  kMalformed,  // empty, or anything that is not exactly such a sequence
  kTooMany,    // more than the given number of messages
};

// Splits `body` into its messages, views into `body`, in order. A length
// is plain decimal digits without leading zeros ("0" itself is one), and
// must not reach past the end of the body. Anything else (a missing ":" or
// ",", bytes after the last ",", an empty body) is kMalformed; more than
// `maxMessages` messages is kTooMany, found without reading further. On
// anything but kOk *messages is left empty. Cannot fail.
NetstringsRead SplitNetstrings(std::string_view body, std::size_t maxMessages,
                               std::vector<std::string_view>* messages);

}  // namespace qs
