// ParsePathParams on any request path: the parameters always serialise to
// JSON that loads back unchanged, and the last well-formed pair with a plain
// name is what the table holds under that name. PathParams reads the same
// as the table, and finds the same names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/path_params.h"
#include "support/fuzz_check.h"
#include "support/key_value_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  qs::KeyValueTable params;
  qs::ParsePathParams(path, params);

  const qs::PathParams inPlace(path);
  for (const std::string_view name :
       {"type", "name", "data", "wait", "lease", "receipt", "count", "batch"}) {
    QS_FUZZ_CHECK(inPlace.ReadText(name) == params.ReadText(name));
    QS_FUZZ_CHECK(inPlace.Has(name) ==
                  (params.ShapeOf(name) == qs::KeyValueTable::KeyShape::kValue));
  }

  const std::string json = params.ToJsonText();
  qs::KeyValueTable reloaded;
  QS_FUZZ_CHECK(reloaded.LoadJsonText(json));
  QS_FUZZ_CHECK(reloaded.ToJsonText() == json);

  // The pairs as the request path defines them, found again with SplitText.
  bool anyPair = false;
  std::string lastName;
  std::string lastValue;
  const std::vector<std::string> pieces = qs::SplitText(path, "&");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::vector<std::string> parts = qs::SplitText(pieces[i], "=");
    if (parts.size() != 2) continue;
    anyPair = true;
    lastName = i == 0 ? qs::ReplaceText(parts[0], "/", "") : parts[0];
    lastValue = parts[1];
  }
  if (!anyPair) {
    QS_FUZZ_CHECK(json == "{}");
    return 0;
  }
  // A store under a plain name cannot fail (a path name may meet a value).
  const bool plainName = lastName.compare(0, 2, "//") != 0 || lastName.compare(0, 4, "////") == 0;
  if (plainName) QS_FUZZ_CHECK(params.ReadText(lastName) == lastValue);
  QS_FUZZ_CHECK(inPlace.ReadText(lastName) == params.ReadText(lastName));
  return 0;
}
