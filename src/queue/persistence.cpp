#include "queue/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "queue/layout.h"
#include "support/files.h"
#include "support/key_value_table.h"
#include "support/texts.h"

namespace qs {

void LoadStateFile(const std::string& runDir, KeyValueTable& state) {
  std::string bytes = ReadWholeFile(StateFilePath(runDir));
  size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  if (!state.LoadJsonText(bytes)) return;
  // Locks and open files belong to the process that wrote the file.
  state.RemoveKey(texts::kKindLock);
  state.RemoveKey(texts::kKindReadHandle);
  state.RemoveKey(texts::kKindWriteHandle);
}

bool WriteStateFile(const std::string& runDir, const KeyValueTable& state) {
  return ReplaceFileAtomically(StateFilePath(runDir), state.ToJsonText());
}

namespace {

// The position written at the end of the last whole line of a segment file,
// cutting off a torn last line (one that a crash left without its line
// end). Empty when the file holds no whole line or its last line carries no
// readable position.
std::optional<int64_t> LastLinePosition(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Read backwards in blocks until the last two line ends (or the start of
  // the file) are in hand.
  const off_t size = st.st_size;
  constexpr off_t kBlock = 64 * 1024;
  std::string tail;  // bytes [from, size)
  off_t from = size;
  size_t lastLf = std::string::npos;
  size_t prevLf = std::string::npos;
  while (from > 0) {
    off_t start = std::max<off_t>(0, from - kBlock);
    std::string block(static_cast<size_t>(from - start), '\0');
    ssize_t n = ::pread(fd, block.data(), block.size(), start);
    if (n != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return std::nullopt;
    }
    tail.insert(0, block);
    from = start;
    lastLf = tail.rfind('\n');
    if (lastLf != std::string::npos && lastLf > 0) {
      prevLf = tail.rfind('\n', lastLf - 1);
      if (prevLf != std::string::npos) break;
    }
  }
  if (lastLf == std::string::npos) {
    // Not one whole line: whatever is there is torn.
    if (size > 0) (void)::ftruncate(fd, 0);
    ::close(fd);
    return std::nullopt;
  }
  if (lastLf + 1 != tail.size()) {
    (void)::ftruncate(fd, from + static_cast<off_t>(lastLf) + 1);
  }
  ::close(fd);

  size_t lineStart = prevLf == std::string::npos ? 0 : prevLf + 1;
  std::string_view line(tail.data() + lineStart, lastLf - lineStart);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t bar = line.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(bar + 1);
  int64_t pos = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pos);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pos;
}

std::vector<std::string> ListEntries(const std::string& dir, bool directories) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return names;
}

}  // namespace

int ReconcileWithSegments(const std::string& runDir, KeyValueTable& state) {
  int changed = 0;
  for (const std::string& name : ListEntries(DataDirectory(runDir), true)) {
    if (!IsUsableQueueName(name) || !NameFitsStateTable(state, name)) continue;
    const std::string dir = QueueDirectory(runDir, name);
    std::vector<int32_t> segments;
    for (const std::string& file : ListEntries(dir, false)) {
      int32_t index = 0;
      if (ParseSegmentFileName(file, &index)) segments.push_back(index);
    }
    std::sort(segments.begin(), segments.end());

    const std::string putKey = StateKey(StateKind::kPutPosition, name);
    const std::string getKey = StateKey(StateKind::kGetPosition, name);
    const int64_t savedPut = state.ReadInt64(putKey);
    const int64_t savedGet = state.ReadInt64(getKey);
    int64_t put = savedPut;
    int64_t get = savedGet;
    if (segments.empty()) {
      // Nothing stored: nothing can be waiting.
      get = put = std::max(put, get);
    } else {
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        std::optional<int64_t> last = LastLinePosition(SegmentPath(runDir, name, *it));
        if (last) {
          put = std::max(put, AdvancePosition(*last));
          break;
        }
      }
      get = std::max(get, int64_t{segments.front()} * SEGMENT_CAPACITY);
      put = std::max(put, get);
    }
    if (put != savedPut || get != savedGet) {
      state.StoreInt64(putKey, put);
      state.StoreInt64(getKey, get);
      ++changed;
    }
  }
  return changed;
}

StatePersister::StatePersister(std::string runDir, const KeyValueTable& state)
    : runDir_(std::move(runDir)), state_(state) {}

StatePersister::~StatePersister() { Stop(); }

void StatePersister::Start() {
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { Loop(); });
}

void StatePersister::Loop() {
  do {
    WriteStateFile(runDir_, state_);
  } while (WaitMilliseconds(1000, std::nullopt, &stop_));
}

void StatePersister::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.Trigger();
  if (thread_.joinable()) thread_.join();
  WriteStateFile(runDir_, state_);
}

}  // namespace qs
