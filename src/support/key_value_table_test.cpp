#include "support/key_value_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/texts.h"

namespace qs {
namespace {

using Shape = KeyValueTable::KeyShape;

TEST(KeyValueTablePath, StoreBuildsTheMembersTheKeyNames) {
  const std::string putKey = "//" + std::string(texts::kKindPutPosition) + ".test";
  struct Case {
    std::string key;
    std::string json;  // the whole table after storing 7 under key
  };
  const Case cases[] = {
      {"plain", R"({"plain":7})"},
      {"a.b", R"({"a.b":7})"},  // dots mean nothing without "//"
      {"//a", R"({"a":7})"},
      {"//a.b.c", R"({"a":{"b":{"c":7}}})"},
      {"////x.y", R"({"//x.y":7})"},  // a plain key that begins with "//"
      {"///x", R"({"/x":7})"},
      {"//a.", R"({"a":{"":7}})"},  // an empty last name is still a name
      {putKey, "{\"" + std::string(texts::kKindPutPosition) + R"(":{"test":7}})"},
      // The second byte of a double-byte character separates nothing.
      {"//\x81.x.y", "{\"\x81.x\":{\"y\":7}}"},
      {"//\x95[1].z", "{\"\x95[1]\":{\"z\":7}}"},
      {"//a.\xB0", "{\"a\":{\"\xB0\":7}}"},  // a lead byte at the very end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    KeyValueTable table;
    ASSERT_TRUE(table.StoreInt64(c.key, 7));
    EXPECT_EQ(table.ToJsonText(), c.json);
    EXPECT_EQ(table.ReadInt64(c.key), 7);
    EXPECT_EQ(table.ShapeOf(c.key), Shape::kValue);
  }
}

TEST(KeyValueTablePath, StoreReplacesInPlaceAndKeepsSiblings) {
  KeyValueTable table;
  ASSERT_TRUE(table.StoreInt64("//q.a", 1));
  ASSERT_TRUE(table.StoreInt64("//q.b", 2));
  ASSERT_TRUE(table.StoreText("//q.a", "x"));
  EXPECT_EQ(table.ToJsonText(), R"({"q":{"a":"x","b":2}})");
  // The last step may replace an object with a value.
  ASSERT_TRUE(table.StoreInt32("q", 3));
  EXPECT_EQ(table.ToJsonText(), R"({"q":3})");
}

TEST(KeyValueTablePath, StoreThroughANonObjectFailsAndChangesNothing) {
  KeyValueTable table;
  ASSERT_TRUE(table.LoadJsonText(R"({"n":5,"a":{"b":"t"},"arr":[1,{"x":2}]})"));
  const std::string before = table.ToJsonText();
  const char* const blocked[] = {
      "//n.x",          // a number is never turned into an object
      "//a.b.c.d",      // nor a text
      "//arr.x",        // nor an array
      "//arr[1].x",     // an element that is a number
      "//arr[3]",       // beyond the array
      "//new[1]",       // arrays are never made on the way
      "//new.deeper[1].x",
      "//a[",           // malformed
      "//a[0]",
      "//a[x]",
      "//arr[1]x",
      "//arr[1234567890]",
  };
  for (const char* key : blocked) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(table.StoreInt64(key, 1));
    EXPECT_FALSE(table.StoreText(key, "v"));
    EXPECT_EQ(table.ShapeOf(key), Shape::kBlocked);
    EXPECT_EQ(table.ToJsonText(), before);
  }
}

// Every prefix of a key ends the scan somewhere odd: inside a double-byte
// character, an index or right after a dot. None may read out of bounds (run
// under AddressSanitizer) or leave the table unserialisable.
TEST(KeyValueTablePath, EveryPrefixOfAKeyIsHandledSafely) {
  const std::string json = "{\"a\xB0.b\":[0,0,0,0,0,0,0,0,0,0,0,{\"c\":[0,[{\"d\x81[\":5}]]}]}";
  const std::string key = "//a\xB0.b[12].c[2][1].d\x81[";
  {
    KeyValueTable table;
    ASSERT_TRUE(table.LoadJsonText(json));
    ASSERT_EQ(table.ReadInt64(key), 5);
  }
  for (size_t n = 0; n < key.size(); ++n) {
    const std::string prefix = key.substr(0, n);
    SCOPED_TRACE(testing::PrintToString(prefix));
    KeyValueTable table;
    ASSERT_TRUE(table.LoadJsonText(json));
    table.ReadText(prefix);
    table.ReadInt64(prefix);
    table.ShapeOf(prefix);
    table.StoreInt32(prefix, 1);
    table.RemoveKey(prefix);
    KeyValueTable reloaded;
    EXPECT_TRUE(reloaded.LoadJsonText(table.ToJsonText()));
  }
}

TEST(KeyValueTablePath, ArraysIndexFromOne) {
  KeyValueTable table;
  ASSERT_TRUE(table.LoadJsonText(R"({"children":[{"name":"x"},{"name":"y"}],"n":[10,20]})"));
  EXPECT_EQ(table.ReadText("//children[1].name"), "x");
  EXPECT_EQ(table.ReadText("//children[2].name"), "y");
  EXPECT_EQ(table.ReadText("//children[3].name"), "");
  EXPECT_EQ(table.ReadInt64("//n[2]"), 20);
  EXPECT_EQ(table.ReadInt64("//n[3]"), 0);
  EXPECT_EQ(table.ReadInt64("//n[0]"), 0);

  EXPECT_TRUE(table.StoreText("//children[2].name", "z"));
  EXPECT_TRUE(table.StoreInt64("//n[1]", 11));
  EXPECT_TRUE(table.RemoveKey("//children[1]"));
  EXPECT_EQ(table.ToJsonText(), R"({"children":[{"name":"z"}],"n":[11,20]})");
}

// Path keys are remembered after their first lookup; every change that moves
// or frees values must be seen by the next read through a remembered path.
TEST(KeyValueTablePath, RememberedPathsFollowEveryChangeOfShape) {
  KeyValueTable t;
  ASSERT_TRUE(t.StoreInt64("//p.q0", 0));
  EXPECT_EQ(t.ReadInt64("//p.q0"), 0);
  // Enough members that their array is moved several times.
  for (int i = 1; i < 300; ++i) ASSERT_TRUE(t.StoreInt64("//p.q" + std::to_string(i), i));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(t.ReadInt64("//p.q" + std::to_string(i)), i) << i;
  ASSERT_TRUE(t.StoreInt64("//p.q5", 55));
  EXPECT_EQ(t.ReadInt64("//p.q5"), 55);
  ASSERT_TRUE(t.StoreText("//p.q6", "six"));
  EXPECT_EQ(t.ReadText("//p.q6"), "six");

  ASSERT_TRUE(t.RemoveKey("//p.q0"));  // the others move down one place
  EXPECT_EQ(t.ReadInt64("//p.q0"), 0);
  EXPECT_EQ(t.ReadInt64("//p.q1"), 1);
  EXPECT_EQ(t.ReadInt64("//p.q299"), 299);

  ASSERT_TRUE(t.StoreInt64("p", 7));  // a plain key replaces the whole object
  EXPECT_EQ(t.ReadInt64("//p.q1"), 0);
  EXPECT_EQ(t.ReadInt64("//p"), 7);
  EXPECT_FALSE(t.StoreInt64("//p.q1", 1));

  ASSERT_TRUE(t.LoadJsonText(R"({"p":{"q1":9}})"));
  EXPECT_EQ(t.ReadInt64("//p.q1"), 9);
  KeyValueTable other;
  other.StoreInt64("//p.q1", 3);
  t.CopyFrom(other);
  EXPECT_EQ(t.ReadInt64("//p.q1"), 3);
  ASSERT_TRUE(t.StoreText("//p", "flat"));
  EXPECT_EQ(t.ReadInt64("//p.q1"), 0);
  EXPECT_EQ(t.ToJsonText(), R"({"p":"flat"})");
}

TEST(KeyValueTableRead, MissingKeysAndOtherKindsReadAsEmptyOrZero) {
  KeyValueTable table;
  ASSERT_TRUE(table.LoadJsonText(
      R"({"t":"text","i":42,"o":{"x":1},"b":true,"z":null,"d":-2.9,"big":1e300})"));
  for (const char* key : {"missing", "//o.missing", "//missing.deeper", "//t.x", "//i[1]"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(table.ReadText(key), "");
    EXPECT_EQ(table.ReadInt32(key), 0);
    EXPECT_EQ(table.ReadInt64(key), 0);
  }
  for (const char* key : {"i", "o", "b", "z", "d"}) EXPECT_EQ(table.ReadText(key), "") << key;
  for (const char* key : {"t", "o", "b", "z"}) EXPECT_EQ(table.ReadInt64(key), 0) << key;
  EXPECT_EQ(table.ReadText("t"), "text");
  EXPECT_EQ(table.ReadInt32("i"), 42);
  EXPECT_EQ(table.ReadInt64("d"), -2);  // toward zero
  EXPECT_EQ(table.ReadInt64("big"), std::numeric_limits<int64_t>::max());
}

TEST(KeyValueTableRead, Int32KeepsTheLowBits) {
  KeyValueTable table;
  ASSERT_TRUE(table.StoreInt64("a", (int64_t{1} << 32) + 5));
  ASSERT_TRUE(table.StoreInt64("b", int64_t{0x80000000}));
  ASSERT_TRUE(table.StoreInt64("c", -1));
  EXPECT_EQ(table.ReadInt32("a"), 5);
  EXPECT_EQ(table.ReadInt32("b"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(table.ReadInt32("c"), -1);
}

TEST(KeyValueTableRemove, KeepsTheOrderOfTheOthers) {
  KeyValueTable table;
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_TRUE(table.StoreInt32(key, 1));
  ASSERT_TRUE(table.StoreInt32("//e.x", 1));
  ASSERT_TRUE(table.StoreInt32("//e.y", 2));
  EXPECT_TRUE(table.RemoveKey("b"));
  EXPECT_TRUE(table.RemoveKey("//e.x"));
  EXPECT_EQ(table.ToJsonText(), R"({"a":1,"c":1,"d":1,"e":{"y":2}})");
  EXPECT_FALSE(table.RemoveKey("b"));
  EXPECT_FALSE(table.RemoveKey("//e.x.deeper"));
  EXPECT_FALSE(table.RemoveKey("//a["));
  ASSERT_TRUE(table.StoreInt32("b", 2));  // comes back at the end
  // A plain key takes its whole object with it.
  EXPECT_TRUE(table.RemoveKey("e"));
  EXPECT_EQ(table.ToJsonText(), R"({"a":1,"c":1,"d":1,"b":2})");
}

TEST(KeyValueTableJson, IntegersAndGbkTextSurviveARoundTrip) {
  const std::string gbkKey(texts::kKindGetPosition);
  KeyValueTable table;
  const int64_t values[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                            -1, 0, std::numeric_limits<int32_t>::min(), int64_t{1} << 53};
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(table.StoreInt64("//" + gbkKey + ".q" + std::to_string(i), values[i]));
  }
  // 0x5C is a valid GBK trail byte and the JSON escape character.
  const std::string gbkText = std::string(texts::kGetEmpty) + "\x95\x5C|\"\t";
  ASSERT_TRUE(table.StoreText("text", gbkText));

  const std::string json = table.ToJsonText();
  EXPECT_NE(json.find("\"" + gbkKey + "\""), std::string::npos) << "raw GBK key";
  EXPECT_NE(json.find(std::string(texts::kGetEmpty)), std::string::npos) << "raw GBK text";
  EXPECT_EQ(json.find("\\u"), std::string::npos);
  EXPECT_NE(json.find("-9223372036854775808"), std::string::npos);
  EXPECT_NE(json.find("9223372036854775807"), std::string::npos);

  KeyValueTable loaded;
  ASSERT_TRUE(loaded.LoadJsonText(json));
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(loaded.ReadInt64("//" + gbkKey + ".q" + std::to_string(i)), values[i]) << i;
  }
  EXPECT_EQ(loaded.ReadText("text"), gbkText);
  EXPECT_EQ(loaded.ToJsonText(), json);
}

// Numbers are read as the nearest double, so a save and load never moves
// them.
TEST(KeyValueTableJson, NumbersOutsideTheIntegersAreReadExactly) {
  struct Case {
    const char* literal;
    const char* written;
  } const cases[] = {
      {"18446744073709854775808", "1.8446744073709856e22"},  // beyond 64 bits
      {"1.8446744073709854e22", "1.8446744073709854e22"},
      {"-1.1030161663305387", "-1.1030161663305387"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"5e-324", "5e-324"},  // the smallest double
      {"1e-400", "0.0"},     // below it
      {"-0.0", "-0.0"},
      {"0e300", "0.0"},
      {"-0e300", "-0.0"},
      {"1e300", "1e300"},
      {"0.1", "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    KeyValueTable table;
    ASSERT_TRUE(table.LoadJsonText(std::string("{\"n\":") + c.literal + "}"));
    const std::string saved = table.ToJsonText();
    EXPECT_EQ(saved, std::string("{\"n\":") + c.written + "}");
    KeyValueTable loaded;
    ASSERT_TRUE(loaded.LoadJsonText(saved));
    EXPECT_EQ(loaded.ToJsonText(), saved);
  }
}

TEST(KeyValueTableJson, LoadRefusesAnythingButOneObjectAndLeavesTheTableEmpty) {
  const std::string cases[] = {
      "",
      " ",
      "[1,2]",
      "\"text\"",
      "123",
      "garbage",
      R"({"a":1} x)",
      R"({"a":1}{})",
      R"({"a":)",
      R"({"a":1,})",
      R"({"a":1e309})",  // too large for a double
      R"({"a":10e308})",
      std::string("{\"a\":1}\0{", 9),  // a NUL must not hide the rest
      std::string("{\"a\":\"x\0y\"}", 12),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    KeyValueTable table;
    ASSERT_TRUE(table.StoreInt32("old", 1));
    EXPECT_FALSE(table.LoadJsonText(text));
    EXPECT_EQ(table.ToJsonText(), "{}");
  }
  KeyValueTable table;
  EXPECT_TRUE(table.LoadJsonText(" \r\n{\"a\" : [ 1 ] }\n "));
  EXPECT_EQ(table.ToJsonText(), R"({"a":[1]})");
}

// Serialising, copying and freeing walk the tree recursively, so neither a
// text nor a key may nest deep enough to exhaust the stack.
TEST(KeyValueTableJson, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  KeyValueTable table;
  EXPECT_TRUE(table.LoadJsonText(nested(500)));
  EXPECT_EQ(table.ToJsonText(), nested(500));
  EXPECT_FALSE(table.LoadJsonText(nested(600)));
  EXPECT_FALSE(table.LoadJsonText("{\"a\":" + std::string(1000000, '[')));
  EXPECT_EQ(table.ToJsonText(), "{}");

  auto path = [](int steps) {
    std::string key = "//a";
    for (int i = 1; i < steps; ++i) key += ".a";
    return key;
  };
  EXPECT_TRUE(table.StoreInt32(path(500), 1));
  EXPECT_EQ(table.ReadInt32(path(500)), 1);
  EXPECT_FALSE(table.StoreInt32(path(100000), 1));
  EXPECT_EQ(table.ShapeOf(path(100000)), Shape::kBlocked);
}

TEST(KeyValueTableJson, ShapeOfTellsWhatAStoreWouldMeet) {
  KeyValueTable table;
  ASSERT_TRUE(table.LoadJsonText(R"({"a":{"b":1},"n":5,"arr":[{"x":1}]})"));
  struct Case {
    const char* key;
    Shape shape;
  } const cases[] = {
      {"a", Shape::kObject},        {"//a", Shape::kObject},      {"//a.b", Shape::kValue},
      {"//a.c", Shape::kMissing},   {"//a.c.d", Shape::kMissing}, {"nope", Shape::kMissing},
      {"//arr", Shape::kValue},     {"//arr[1]", Shape::kObject}, {"//arr[1].x", Shape::kValue},
      {"//arr[1].y", Shape::kMissing}, {"//n.x", Shape::kBlocked}, {"//arr[2]", Shape::kBlocked},
  };
  for (const Case& c : cases) EXPECT_EQ(table.ShapeOf(c.key), c.shape) << c.key;
}

TEST(KeyValueTableJson, KeyOrderSortsByBytesAtEveryLevel) {
  KeyValueTable table;
  ASSERT_TRUE(table.LoadJsonText(R"({"b":1,"a":{"d":1,"c":[{"z":1,"y":2}]},"B":2})"));
  ASSERT_TRUE(table.StoreInt32("\xB0", 3));  // a high byte sorts after ASCII
  EXPECT_EQ(table.ToJsonText(false, false, 1),
            "{\"B\":2,\"a\":{\"c\":[{\"y\":2,\"z\":1}],\"d\":1},\"b\":1,\"\xB0\":3}");
  EXPECT_EQ(table.ToJsonText(false, false, 2),
            "{\"\xB0\":3,\"b\":1,\"a\":{\"d\":1,\"c\":[{\"z\":1,\"y\":2}]},\"B\":2}");
  // The table itself keeps its order.
  EXPECT_EQ(table.ToJsonText(),
            "{\"b\":1,\"a\":{\"d\":1,\"c\":[{\"z\":1,\"y\":2}]},\"B\":2,\"\xB0\":3}");
}

TEST(KeyValueTableJson, EscapeUnicodeTurnsGbkIntoEscapes) {
  KeyValueTable table;
  ASSERT_TRUE(table.StoreText("\xD6\xD0", "a\xB9\xFA"));  // 中, 国
  EXPECT_EQ(table.ToJsonText(false, true), R"({"\u4E2D":"a\u56FD"})");

  // A single byte may grow to three in UTF-8: 0x80 is the euro sign.
  std::string escapedEuros;
  for (int i = 0; i < 100; ++i) escapedEuros += "\\u20AC";
  ASSERT_TRUE(table.LoadJsonText("{\"e\":\"" + std::string(100, '\x80') + "\"}"));
  EXPECT_EQ(table.ToJsonText(false, true), "{\"e\":\"" + escapedEuros + "\"}");
}

TEST(KeyValueTableCopy, CopyIsIndependent) {
  KeyValueTable original;
  ASSERT_TRUE(original.StoreText("//a.b", "x"));
  KeyValueTable copy;
  ASSERT_TRUE(copy.StoreInt32("gone", 1));
  copy.CopyFrom(original);
  ASSERT_TRUE(original.StoreText("//a.b", "changed"));
  ASSERT_TRUE(original.RemoveKey("a"));
  EXPECT_EQ(copy.ToJsonText(), R"({"a":{"b":"x"}})");
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.ReadText("//a.b"), "x");
}

// Request threads store, read and remove their own and shared keys while a
// saver serialises the whole table; every text it gets must be one valid
// object, and each thread must read back what it stored.
TEST(ConcurrentKeyValueTable, StoresRemovesAndSerialisationInterleaveSafely) {
  KeyValueTable table;
  constexpr int kWorkers = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> workersDone{false};
  std::atomic<int> badReads{0};
  std::atomic<int> badTexts{0};
  std::atomic<int> textCount{0};

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string own = "//" + std::string(texts::kKindPutPosition) + ".q" + std::to_string(w);
      const std::string ownText = "//text.q" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        const int64_t value = (int64_t{w} << 40) + i;
        table.StoreInt64(own, value);
        if (table.ReadInt64(own) != value) ++badReads;
        table.StoreText(ownText, std::string(texts::kGetEmpty) + std::to_string(i));
        table.StoreInt64("//shared.counter", i);
        table.ReadText("//shared.text");
        table.StoreText("//shared.text", std::to_string(value));
        if (i % 7 == 0) {
          table.RemoveKey(own);
          if (table.ReadInt64(own) != 0) ++badReads;
        }
        if (i % 50 == 0) table.RemoveKey("shared");
      }
    });
  }
  std::thread saver([&] {
    KeyValueTable parsed;
    // At least once, even when the workers finish before this thread gets
    // to run on a busy machine.
    do {
      if (!parsed.LoadJsonText(table.ToJsonText())) ++badTexts;
      ++textCount;
    } while (!workersDone.load());
  });
  for (std::thread& t : workers) t.join();
  workersDone = true;
  saver.join();

  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(badTexts.load(), 0);
  EXPECT_GT(textCount.load(), 0);
  for (int w = 0; w < kWorkers; ++w) {
    const std::string own = "//" + std::string(texts::kKindPutPosition) + ".q" + std::to_string(w);
    EXPECT_EQ(table.ReadInt64(own), (int64_t{w} << 40) + kRounds - 1);
  }
}

}  // namespace
}  // namespace qs
