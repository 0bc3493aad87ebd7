// The state-file reader on any text: it never fails other than by saying
// so, and what it reads, written out again and read back, gives the same
// file (the writer's output is a fixed point of read-then-write).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_index.h"
#include "queue/state_file.h"
#include "support/fuzz_check.h"

namespace {

// The state text of what `text` holds, as start-up would load it.
bool Reload(std::string_view text, std::string* out) {
  std::vector<qs::SavedQueue> saved;
  if (!qs::ParseStateText(text, &saved)) return false;
  qs::QueueIndex index;
  for (const qs::SavedQueue& queue : saved) {
    const std::optional<qs::QueueName> name = qs::QueueName::Check(queue.name);
    QS_FUZZ_CHECK(queue.put >= 0 && queue.get >= 0);
    if (!name) continue;
    bool created = false;
    index.FindOrCreate(*name, "/run", queue.put, queue.get, &created);
  }
  *out = qs::StateTextOf(index);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string once;
  if (!Reload(text, &once)) return 0;
  std::string twice;
  QS_FUZZ_CHECK(Reload(once, &twice));
  QS_FUZZ_CHECK(once == twice);
  return 0;
}
