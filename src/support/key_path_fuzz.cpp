// The key grammar on any keys, and a table worked on through them: a path's
// steps spell the key again, a store succeeds exactly where ShapeOf said it
// would and reads back, a remove succeeds exactly where something was, the
// remembered paths never lead anywhere a fresh table would not, and the
// table always serialises to JSON that loads back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_check.h"
#include "support/gbk.h"
#include "support/key_path.h"
#include "support/key_value_table.h"

namespace {

using Shape = qs::KeyValueTable::KeyShape;

bool IsPath(std::string_view key) { return key.substr(0, 2) == "//" && key.substr(0, 4) != "////"; }

// Checks the steps of one key and returns whether it was refused.
bool CheckSteps(const std::string& key) {
  qs::KeySteps steps(key);
  qs::KeyStep step;
  std::vector<qs::KeyStep> all;
  while (steps.Next(&step)) all.push_back(step);
  QS_FUZZ_CHECK(all.size() <= static_cast<std::size_t>(qs::kMaxKeySteps));
  QS_FUZZ_CHECK(!all.empty() || steps.Refused());
  if (!IsPath(key)) {
    QS_FUZZ_CHECK(all.size() == 1 && !all[0].isIndex && !steps.Refused());
    QS_FUZZ_CHECK(all[0].name == (key.substr(0, 4) == "////" ? key.substr(2) : key));
    return false;
  }
  if (steps.Refused()) return true;

  // Spelled out again, the steps give the key back (indices without leading
  // zeros) and read the same.
  const auto isStepStart = [](char c) { return c == '.' || c == '['; };
  std::string spelled = "//";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].isIndex) {
      QS_FUZZ_CHECK(all[i].index >= 1 && all[i].index <= 999999999);
      spelled += "[" + std::to_string(all[i].index) + "]";
      continue;
    }
    QS_FUZZ_CHECK(qs::FindSingleByteChar(all[i].name, 0, isStepStart) >= all[i].name.size());
    if (i > 0) spelled += ".";
    spelled += all[i].name;
  }
  if (key.find("[0") == std::string::npos) QS_FUZZ_CHECK(spelled == key);
  qs::KeySteps again(spelled);
  std::size_t n = 0;
  while (again.Next(&step)) {
    QS_FUZZ_CHECK(n < all.size());
    QS_FUZZ_CHECK(step.isIndex == all[n].isIndex && step.index == all[n].index &&
                  step.name == all[n].name);
    ++n;
  }
  QS_FUZZ_CHECK(!again.Refused() && n == all.size());
  return false;
}

// Objects, arrays and values for the keys to run into.
constexpr const char* kStartJson =
    R"({"a":{"b":1,"c":[1,{"d":"x"},[2,3]]},"n":5,"t":"s","e":{},"arr":[{"x":1},{"x":2}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> keys;
  while (keys.size() < 4 && input.remaining_bytes() > 0) {
    keys.push_back(input.ConsumeRandomLengthString(2048));
  }
  if (keys.empty()) return 0;
  for (const std::string& key : keys) CheckSteps(key);

  qs::KeyValueTable table;
  QS_FUZZ_CHECK(table.LoadJsonText(kStartJson));
  for (int round = 0; round < 32 && input.remaining_bytes() > 0; ++round) {
    const std::string& key = keys[input.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
    const Shape before = table.ShapeOf(key);
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        const std::string value = "v" + std::to_string(round);
        QS_FUZZ_CHECK(table.StoreText(key, value) == (before != Shape::kBlocked));
        if (before != Shape::kBlocked) {
          QS_FUZZ_CHECK(table.ReadText(key) == value);
          QS_FUZZ_CHECK(table.ShapeOf(key) == Shape::kValue);
        }
        break;
      }
      case 1: {
        const int64_t value = input.ConsumeIntegral<int64_t>();
        QS_FUZZ_CHECK(table.StoreInt64(key, value) == (before != Shape::kBlocked));
        if (before != Shape::kBlocked) QS_FUZZ_CHECK(table.ReadInt64(key) == value);
        break;
      }
      default: {
        const bool wasThere = before == Shape::kValue || before == Shape::kObject;
        QS_FUZZ_CHECK(table.RemoveKey(key) == wasThere);
        break;
      }
    }
    // Reads through remembered paths agree with a table that remembers none.
    qs::KeyValueTable fresh;
    fresh.CopyFrom(table);
    for (const std::string& k : keys) {
      QS_FUZZ_CHECK(table.ReadText(k) == fresh.ReadText(k));
      QS_FUZZ_CHECK(table.ReadInt64(k) == fresh.ReadInt64(k));
      QS_FUZZ_CHECK(table.ShapeOf(k) == fresh.ShapeOf(k));
    }
  }

  const std::string json = table.ToJsonText();
  qs::KeyValueTable reloaded;
  QS_FUZZ_CHECK(reloaded.LoadJsonText(json));
  QS_FUZZ_CHECK(reloaded.ToJsonText() == json);
  return 0;
}
