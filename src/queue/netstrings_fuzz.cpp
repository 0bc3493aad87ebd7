// The batch body reader on any bytes: what it accepts, written out again as
// netstrings, is the very body it read; what it refuses leaves no message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/netstrings.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> messages;
  const qs::NetstringsRead read = qs::SplitNetstrings(body, 50, &messages);
  if (read != qs::NetstringsRead::kOk) {
    QS_FUZZ_CHECK(messages.empty());
    return 0;
  }
  QS_FUZZ_CHECK(!messages.empty() && messages.size() <= 50);
  std::string again;
  for (std::string_view message : messages) {
    again += std::to_string(message.size());
    again += ':';
    again += message;
    again += ',';
  }
  QS_FUZZ_CHECK(again == body);
  return 0;
}
