// The stored-line codecs on any bytes: a body stored and read back is the
// same bytes, a stored body line is one line, and the position read from a
// line is exactly the digits it ends with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/segment_lines.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string stored = qs::EncodeBodyLine(bytes) + "|42";
  QS_FUZZ_CHECK(stored.find('\n') == std::string::npos);
  QS_FUZZ_CHECK(stored.find('\r') == std::string::npos);
  QS_FUZZ_CHECK(qs::ParseLinePosition(stored) == 42);
  QS_FUZZ_CHECK(qs::DecodeStoredLine(stored) == std::string(bytes) + "|42");

  // Any line: decoding never fails, and a position read back is the text
  // after the last "|".
  (void)qs::DecodeStoredLine(bytes);
  if (const std::optional<int64_t> position = qs::ParseLinePosition(bytes)) {
    QS_FUZZ_CHECK(*position >= 0);
    QS_FUZZ_CHECK(std::to_string(*position) == bytes.substr(bytes.rfind('|') + 1));
  }
  return 0;
}
