#include "http/path_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

struct ParseCase {
  std::string path;
  std::string json;  // the parameters as the table's compact JSON
};

TEST(ParsePathParamsTest, Table) {
  const std::vector<ParseCase> cases = {
      {"/type=put&name=test&data=testdata", R"({"type":"put","name":"test","data":"testdata"})"},
      {"/type=get&name=q", R"({"type":"get","name":"q"})"},
      {"/", "{}"},
      {"", "{}"},
      {"/type=put&name=q&data=a=b", R"({"type":"put","name":"q"})"},
      {"/type=put&name=q&data=", R"({"type":"put","name":"q"})"},
      {"/type=put&&name=q", R"({"type":"put","name":"q"})"},
      {"/type=put&type=get&name=q", R"({"type":"get","name":"q"})"},
      {"/a/b/type=put", R"({"abtype":"put"})"},
      {"/x&type=get&name=q", R"({"type":"get","name":"q"})"},
      {"/x=1&/type=get", R"({"x":"1","/type":"get"})"},
      {"/type=put&name=a/b&data=c%2Fd", R"({"type":"put","name":"a/b","data":"c%2Fd"})"},
      {"/type=put&name=a+b", R"({"type":"put","name":"a+b"})"},
      {"/hello&type=see", R"({"type":"see"})"},
      {"/type=put&data=a&b", R"({"type":"put","data":"a"})"},
      {"/=v", R"({"":"v"})"},
      {"/type=put&=v", R"({"type":"put","":"v"})"},
      {"/name=%26%3D", R"({"name":"%26%3D"})"},
      // Separators right after a byte of 0x80 or above separate nothing.
      {"/name=\x81&x", "{\"name\":\"\x81&x\"}"},
      {"/name=\x81&type=get", "{}"},  // one piece, three parts
      {"/type=get&\x81=x", R"({"type":"get"})"},
      {"/\xB6\xD3=\xC1\xD0", "{\"\xB6\xD3\":\"\xC1\xD0\"}"},
  };
  for (const ParseCase& c : cases) {
    KeyValueTable params;
    ParsePathParams(c.path, params);
    EXPECT_EQ(params.ToJsonText(), c.json) << "path [" << c.path << "]";
  }
}

TEST(ParsePathParamsTest, NamesInPathSyntaxReachTheTableAsPathKeys) {
  KeyValueTable params;
  ParsePathParams("/x=1&//a.b=2", params);
  EXPECT_EQ(params.ReadText("x"), "1");
  EXPECT_EQ(params.ReadText("//a.b"), "2");
  EXPECT_EQ(params.ToJsonText(), R"({"x":"1","a":{"b":"2"}})");
}

}  // namespace
}  // namespace qs
