// LoadJsonText on any text: what loads serialises to JSON that loads back
// and serialises to the same text, in every output form; what does not load
// leaves the table empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_check.h"
#include "support/key_value_table.h"

namespace {

// Loads `json` into a new table and returns its compact serialisation.
std::string Reserialised(const std::string& json) {
  qs::KeyValueTable table;
  QS_FUZZ_CHECK(table.LoadJsonText(json));
  return table.ToJsonText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qs::KeyValueTable table;
  if (!table.LoadJsonText(text)) {
    QS_FUZZ_CHECK(table.ToJsonText() == "{}");
    return 0;
  }
  const std::string json = table.ToJsonText();
  QS_FUZZ_CHECK(Reserialised(json) == json);

  qs::KeyValueTable copy;
  copy.CopyFrom(table);
  QS_FUZZ_CHECK(copy.ToJsonText() == json);

  // Pretty output differs only in white space; sorted output, loaded, keeps
  // its order.
  QS_FUZZ_CHECK(Reserialised(table.ToJsonText(true)) == json);
  for (int keyOrder : {1, 2}) {
    const std::string sorted = table.ToJsonText(false, false, keyOrder);
    QS_FUZZ_CHECK(Reserialised(sorted) == sorted);
  }

  // Escaped output is plain ASCII and still one JSON object.
  const std::string escaped = table.ToJsonText(false, true);
  for (char c : escaped) QS_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  Reserialised(escaped);
  return 0;
}
