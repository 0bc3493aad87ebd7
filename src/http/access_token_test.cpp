#include "http/access_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

const AccessToken kToken("s3cret");

TEST(AccessTokenTest, MatchesOnlyTheSecretItself) {
  struct Case {
    std::string candidate;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"s3cret", true},
      {"", false},
      {"s3cre", false},         // a prefix
      {"s3crets", false},       // one byte more
      {"s3crets3cret", false},  // the secret twice: same bytes where compared
      {"S3cret", false},        // case counts
      {"s3creT", false},        // differs only in the last byte
      {"x3cret", false},        // differs only in the first byte
      {std::string("s3cret\0", 7), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kToken.Matches(c.candidate), c.matches) << c.candidate;
  }
}

TEST(AccessTokenTest, AuthorizationHeaderNeedsTheBearerSchemeAndTheWholeSecret) {
  struct Case {
    std::string value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Bearer s3cret", true},
      {"bearer s3cret", true},
      {"BEARER s3cret", true},
      {"bEaReR s3cret", true},
      {"Bearer   s3cret", true},  // more than one space
      {"Bearer\ts3cret", false},
      {"Bearers3cret", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cret ", false},  // trailing blanks never reach here: Beast trims them
      {"Bearer s3cret x", false},
      {"Bearer S3CRET", false},
      {"Basic s3cret", false},
      {"Bearerx s3cret", false},
      {"s3cret", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kToken.MatchesAuthorization(c.value), c.matches) << c.value;
  }
}

TEST(AccessTokenTest, TakesEveryAuthPairOutOfThePathAndKeepsTheRestByteForByte) {
  struct Case {
    std::string path;
    std::string rest;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"/auth=s3cret&type=get&name=q", "/type=get&name=q", true},
      {"/type=get&auth=s3cret&name=q", "/type=get&name=q", true},
      {"/type=get&name=q&auth=s3cret", "/type=get&name=q", true},
      {"/auth=s3cret", "/", true},
      {"/auth=wrong&type=get", "/type=get", false},
      {"/auth=&type=get", "/type=get", false},
      {"/auth=s3cretx&type=get", "/type=get", false},
      // Every pair goes, right or wrong; one right one is enough.
      {"/auth=wrong&type=see&auth=s3cret&name=q", "/type=see&name=q", true},
      {"/auth=s3cret&auth=s3cret", "/", true},
      // Empty pieces and a trailing "&" stay as they were.
      {"/a=1&&auth=s3cret&b=2", "/a=1&&b=2", true},
      {"/a=1&auth=s3cret&", "/a=1&", true},
      {"/&auth=s3cret", "/", true},
      {"/", "/", false},
      {"", "", false},
      // Only a piece that begins with "auth=" is a pair: not "Auth=", not
      // "xauth=", not one behind a second "/".
      {"/Auth=s3cret&type=get", "/Auth=s3cret&type=get", false},
      {"/type=get&xauth=s3cret", "/type=get&xauth=s3cret", false},
      {"//auth=s3cret", "//auth=s3cret", false},
      {"/a/auth=s3cret", "/a/auth=s3cret", false},
      // An "&" right after a byte of 0x80 or above belongs to that
      // character: here the pair belongs to the data and stays.
      {"/type=put&data=\x81&auth=s3cret", "/type=put&data=\x81&auth=s3cret", false},
      {"/data=\xB6\xD3&auth=s3cret&name=\xC1\xD0", "/data=\xB6\xD3&name=\xC1\xD0", true},
      {"/data=\x81", "/data=\x81", false},  // a lone lead byte at the end
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(kToken.TakeFromPath(path), c.matches) << c.path;
    EXPECT_EQ(path, c.rest) << c.path;
  }
}

TEST(AccessTokenTest, AnAuthParameterOfTheQueryIsReadPercentDecoded) {
  struct Case {
    std::string query;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"auth=s3cret", true},
      {"limit=1&auth=s3cret&after=a", true},
      {"auth=wrong&auth=s3cret", true},
      {"auth=s3cret&auth=wrong", true},
      {"%61uth=s3cret", true},
      {"auth=%73%33cret", true},
      {"auth=s3cre%74", true},
      {"auth=s3cre%7", false},   // a broken escape at the end
      {"auth=s3cre%zz", false},  // not hex
      {"auth=s3cret%", false},
      {"auth=s3cret%00", false},
      {"auth=s3cre+t", false},  // "+" is no blank here, nor anything else
      {"auth=s3cret=", false},
      {"auth=", false},
      {"auth", false},
      {"Auth=s3cret", false},
      {"xauth=s3cret", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kToken.MatchesQuery(c.query), c.matches) << c.query;
  }
  const AccessToken withPercent("a%41");
  EXPECT_TRUE(withPercent.MatchesQuery("auth=a%2541"));
  EXPECT_FALSE(withPercent.MatchesQuery("auth=a%41"));

  EXPECT_EQ(AccessToken::TargetQuery("/metrics?auth=s&a=1"), "auth=s&a=1");
  EXPECT_EQ(AccessToken::TargetQuery("/metrics?auth=s#f"), "auth=s");
  EXPECT_EQ(AccessToken::TargetQuery("/metrics#f?auth=s"), "");
  EXPECT_EQ(AccessToken::TargetQuery("/metrics"), "");
  EXPECT_EQ(AccessToken::TargetQuery("/metrics?"), "");
}

}  // namespace
}  // namespace qs
