/*
 * Tests ParsePathParams by comparing the table's compact JSON, which shows at once which pairs
 * were kept, in what order, and which later pair overwrote an earlier one. It then checks that
 * PathParams reads every name the way such a table does, both when it reads the path in place and
 * when it builds a table.
 */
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

// The cases show that every "/" is removed from the first name ("/a/b/type" becomes abtype), that
// the empty name is kept, that "data=" leaves no data member, and that a "&" after a high byte
// joins two pieces into one.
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

// A name beginning "//" is stored as a path: "//a.b" makes a nested object a with member b, and
// reading it back with the same path key returns the value.
TEST(ParsePathParamsTest, NamesInPathSyntaxReachTheTableAsPathKeys) {
  KeyValueTable params;
  ParsePathParams("/x=1&//a.b=2", params);
  EXPECT_EQ(params.ReadText("x"), "1");
  EXPECT_EQ(params.ReadText("//a.b"), "2");
  EXPECT_EQ(params.ToJsonText(), R"({"x":"1","a":{"b":"2"}})");
}

// PathParams reads what a table filled by ParsePathParams holds, whether it
// reads the path in place or through a table.
TEST(PathParamsTest, ReadsWhatTheTableHolds) {
  // The paths cover both routes: the in-place array for up to eight plain pairs, and the table
  // built when a name starts with "//" or there are more pairs than that. The last path has eleven
  // pairs, so name is read through the table and resolves to its last value.
  const std::vector<std::string> paths = {
      "/type=put&name=test&data=testdata",
      "/type=put&type=get&name=q",
      "/",
      "",
      "/a/b/type=put",
      "/x=1&/type=get",
      "/type=put&data=a&b",
      "/type=get&count=&name=q",
      "/type=get&count&name=q",
      "/=v&type=see",
      "/name=\x81&type=get",
      "/type=get&\x81=x&name=\xB6\xD3",
      // Names that reach into nested members, or name one beginning "//".
      "/type=see&//name=q",
      "/name=q&//name.x=1",
      "//name.x=1&name=q&type=see",
      "/type=see&//name.x=1&name=q",
      "/type=see&////name=q",
      "/type=see&//name[1]=q",
      // More pairs than are read in place.
      "/a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&type=del&name=last&name=very",
  };
  // Names absent from some paths, the empty name and path keys are included, so a miss must read
  // the same on both sides.
  const std::vector<std::string> names = {"type", "name", "data", "x",    "/type", "",
                                          "h",    "//name", "//name.x", "\x81", "a", "count"};
  for (const std::string& path : paths) {
    KeyValueTable table;
    ParsePathParams(path, table);
    const PathParams params(path);
    for (const std::string& name : names) {
      EXPECT_EQ(params.ReadText(name), table.ReadText(name))
          << "path [" << path << "] name [" << name << "]";
      // Has takes plain names only, so path keys are compared through ReadText alone.
      if (!name.starts_with("//")) {
        EXPECT_EQ(params.Has(name), table.ShapeOf(name) == KeyValueTable::KeyShape::kValue)
            << "path [" << path << "] name [" << name << "]";
      }
    }
  }
}

}  // namespace
}  // namespace qs
