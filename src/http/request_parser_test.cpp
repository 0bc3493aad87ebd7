/*
 * Checks RequestPath against a table of targets: origin-form paths with queries and fragments,
 * undecoded and non-ASCII bytes, absolute-form URLs with and without a path, and forms that must
 * yield an empty path.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

TEST(RequestPathTest, Table) {
  struct Case {
    std::string target;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/type=put&name=test&data=testdata", "/type=put&name=test&data=testdata"},
      {"/p?q=1", "/p"},
      {"/p#frag", "/p"},
      {"/p?q#f", "/p"},
      {"/?type=put&name=test&data=x", "/"},
      {"/a%20b+c", "/a%20b+c"},  // nothing is decoded
      {"/\xB6\xD3\xC1\xD0", "/\xB6\xD3\xC1\xD0"},
      {"//x", "//x"},
      {"http://host:1/p?q", "/p"},
      {"http://host/", "/"},
      {"HTTP://host/type=get&name=q", "/type=get&name=q"},
      {"https://user@host:8080/a/b#f", "/a/b"},
      {"http://host", ""},
      {"http://host?x=/y", ""},
      {"http://host#/y", ""},
      {"*", ""},
      {"host:443", ""},
      {"example.com", ""},
      {"://host/p", ""},
      {"1http://host/p", ""},
      {"a?b://host/p", ""},
  };
  // Streaming the target labels which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
  }
}

}  // namespace
}  // namespace qs
