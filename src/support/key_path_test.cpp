#include "support/key_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

// The steps of a key written out: a name as itself, an index as "[n]", and
// "REFUSED" last when the key was refused.
std::vector<std::string> StepsOf(std::string_view key) {
  std::vector<std::string> out;
  KeySteps steps(key);
  KeyStep step;
  while (steps.Next(&step)) {
    out.push_back(step.isIndex ? "[" + std::to_string(step.index) + "]" : std::string(step.name));
  }
  if (steps.Refused()) out.push_back("REFUSED");
  EXPECT_FALSE(steps.Next(&step)) << "no step after the end";
  return out;
}

struct Case {
  std::string key;
  std::vector<std::string> steps;
};

TEST(KeyPathTest, Steps) {
  const std::vector<Case> cases = {
      {"plain", {"plain"}},
      {"a.b[1]", {"a.b[1]"}},  // no grammar without "//"
      {"", {""}},
      {"//a", {"a"}},
      {"//a.b.c", {"a", "b", "c"}},
      {"//", {""}},
      {"//a.", {"a", ""}},
      {"//.a", {"", "a"}},
      {"//a[2].c", {"a", "[2]", "c"}},
      {"//a[1][2]", {"a", "[1]", "[2]"}},
      {"//[1]", {"", "[1]"}},
      {"//a[01]", {"a", "[1]"}},
      {"//a[999999999]", {"a", "[999999999]"}},
      {"//a]b", {"a]b"}},
      {"////x.y", {"//x.y"}},  // a plain name that begins with "//"
      {"////", {"//"}},
      {"///x.y", {"/x", "y"}},
      // A separator as the trail byte of a double-byte character.
      {"//\x81.x.y", {"\x81.x", "y"}},
      {"//\x95[1].z", {"\x95[1]", "z"}},
      {"//\x81\x81.z", {"\x81\x81", "z"}},
      {"//a.\xB0", {"a", "\xB0"}},  // a lone lead byte at the end
      {"//\xB0", {"\xB0"}},
      // Refused, after the steps before the fault.
      {"//a[", {"a", "REFUSED"}},
      {"//a[1", {"a", "REFUSED"}},
      {"//a[]", {"a", "REFUSED"}},
      {"//a[0]", {"a", "REFUSED"}},
      {"//a[-1]", {"a", "REFUSED"}},
      {"//a[ 1]", {"a", "REFUSED"}},
      {"//a[x]", {"a", "REFUSED"}},
      {"//a[1234567890]", {"a", "REFUSED"}},
      {"//a[1]x", {"a", "[1]", "REFUSED"}},
      {"//a[1]\x81.", {"a", "[1]", "REFUSED"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepsOf(c.key), c.steps) << testing::PrintToString(c.key);
  }
}

TEST(KeyPathTest, AtMostMaxKeyStepsSteps) {
  auto path = [](int steps, const std::string& step) {
    std::string key = "//a";
    for (int i = 1; i < steps; ++i) key += step;
    return key;
  };
  for (const std::string step : {".a", "[1]"}) {
    SCOPED_TRACE(step);
    std::vector<std::string> steps = StepsOf(path(kMaxKeySteps, step));
    EXPECT_EQ(steps.size(), size_t{kMaxKeySteps});
    EXPECT_NE(steps.back(), "REFUSED");

    steps = StepsOf(path(kMaxKeySteps + 1, step));
    ASSERT_EQ(steps.size(), size_t{kMaxKeySteps} + 1);
    EXPECT_EQ(steps.back(), "REFUSED");
  }
  // A long plain key is one step.
  EXPECT_EQ(StepsOf(std::string(5000, '.')).size(), 1u);
}

}  // namespace
}  // namespace qs
