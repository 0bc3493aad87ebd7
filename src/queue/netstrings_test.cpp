/*
 * Checks SplitNetstrings against bodies it must accept, with their exact messages, and bodies it
 * must refuse with no message left. It then checks that the maxMessages limit allows exactly that
 * many messages.
 */
#include "queue/netstrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

using Messages = std::vector<std::string>;

struct Case {
  std::string body;
  NetstringsRead read;
  Messages messages;  // when kOk
};

TEST(Netstrings, SplitsWholeSequencesAndRefusesEverythingElse) {
  // Every byte value 0 to 255 appears inside one message, which shows that no byte is special
  // there. The 256 bytes also give a three-digit length.
  const std::string everyByte = [] {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    return all;
  }();
  // The refusals cover leading zeros, a length that differs from the bytes, a missing or wrong ":"
  // or ",", bytes after the last ",", signs and spaces, and lengths past the end. For 2^64 + 1,
  // reading stops once the length exceeds the body size, long before it could wrap.
  const Case cases[] = {
      {"5:hello,3:abc,", NetstringsRead::kOk, {"hello", "abc"}},
      {"0:,", NetstringsRead::kOk, {""}},
      {"0:,0:,1:x,", NetstringsRead::kOk, {"", "", "x"}},
      // Separators inside a message are its bytes.
      {"3:,:,,4:1:a,,", NetstringsRead::kOk, {",:,", "1:a,"}},
      {"256:" + everyByte + ",", NetstringsRead::kOk, {everyByte}},
      {"10:" + std::string(10, '\0') + ",", NetstringsRead::kOk, {std::string(10, '\0')}},
      // Not exactly a sequence of netstrings.
      {"", NetstringsRead::kMalformed, {}},
      {"05:hello,", NetstringsRead::kMalformed, {}},
      {"00:,", NetstringsRead::kMalformed, {}},
      {"5:hello", NetstringsRead::kMalformed, {}},
      {"5:hello;", NetstringsRead::kMalformed, {}},
      {"5:hello,x", NetstringsRead::kMalformed, {}},
      {"5:hello,3:abc", NetstringsRead::kMalformed, {}},
      {"5:hell,", NetstringsRead::kMalformed, {}},
      {"6:hello,", NetstringsRead::kMalformed, {}},
      {"4:hello,", NetstringsRead::kMalformed, {}},
      {":hello,", NetstringsRead::kMalformed, {}},
      {"5hello,", NetstringsRead::kMalformed, {}},
      {"5", NetstringsRead::kMalformed, {}},
      {"5:", NetstringsRead::kMalformed, {}},
      {"-1:,", NetstringsRead::kMalformed, {}},
      {"+1:a,", NetstringsRead::kMalformed, {}},
      {" 1:a,", NetstringsRead::kMalformed, {}},
      {"1 :a,", NetstringsRead::kMalformed, {}},
      {",", NetstringsRead::kMalformed, {}},
      {"1:a,,", NetstringsRead::kMalformed, {}},
      {"1:a,\r\n", NetstringsRead::kMalformed, {}},
      // A length past the end, also one that would overflow.
      {"99999999999999999999999999:a,", NetstringsRead::kMalformed, {}},
      {"18446744073709551617:a,", NetstringsRead::kMalformed, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> messages;
    // A limit of 100 is above every case's count, so only the format decides the result.
    EXPECT_EQ(SplitNetstrings(c.body, 100, &messages), c.read) << c.body;
    // A refused body must leave the vector empty.
    EXPECT_EQ(Messages(messages.begin(), messages.end()), c.messages) << c.body;
  }
}

TEST(Netstrings, RefusesMoreMessagesThanAllowedButTakesExactlyThatMany) {
  std::string three = "1:a,1:b,1:c,";
  std::vector<std::string_view> messages;
  EXPECT_EQ(SplitNetstrings(three, 3, &messages), NetstringsRead::kOk);
  EXPECT_EQ(messages.size(), 3u);
  // With a limit of 2, the third netstring is refused before it is read, and the two already split
  // are cleared.
  EXPECT_EQ(SplitNetstrings(three, 2, &messages), NetstringsRead::kTooMany);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace qs
