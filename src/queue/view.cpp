#include "queue/view.h"

#include <optional>
#include <string_view>

#include "queue/answers.h"
#include "queue/layout.h"
#include "queue/segment_lines.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/json_output.h"
#include "support/texts.h"

namespace qs {
namespace {

// Reads the lines of rising positions from a queue's segment files, one
// read-only handle at a time, closed when it moves on and at the end.
class LineFinder {
 public:
  enum Found { kFound, kMissing, kUnreadable };

  explicit LineFinder(const std::string& directory) : directory_(directory) {}
  ~LineFinder() { CloseFile(handle_); }
  LineFinder(const LineFinder&) = delete;
  LineFinder& operator=(const LineFinder&) = delete;

  // The stored line of `position` (without its line end) into *line. Each
  // call must ask for a higher position than the one before.
  Found Read(int64_t position, std::string* line) {
    const int32_t segment = SegmentIndex(position);
    if (handle_ == 0 || segment_ != segment) {
      CloseFile(handle_);
      handle_ = 0;
      const std::string path = SegmentPathIn(directory_, segment);
      const int64_t start = SegmentOffset(position) == 0 ? 0 : FindReadStart(path, position);
      if (start < 0) return kUnreadable;
      handle_ = OpenFileForReading(path);
      if (handle_ == 0 || !SeekTo(handle_, start)) return kUnreadable;
      segment_ = segment;
    }
    for (;;) {
      int64_t lineStart = 0;
      const LineRead got = ReadSegmentLine(handle_, line, &lineStart);
      if (got == LineRead::kError) return kUnreadable;
      if (got == LineRead::kEnd) return kMissing;
      const std::optional<int64_t> carried = ParseLinePosition(*line);
      if (!carried || *carried < position) continue;  // an older line
      if (*carried == position) return kFound;
      // A later line: this position's is missing; the later one is read
      // again by the next call.
      SeekTo(handle_, lineStart);
      return kMissing;
    }
  }

 private:
  const std::string& directory_;
  FileHandle handle_ = 0;
  int32_t segment_ = 0;
};

// A message as a get hands it out: a body line decoded, any other as stored.
std::string MessageData(const std::string& line) {
  if (!line.empty() && line[0] == '=') return DecodeStoredLine(line);
  return line;
}

std::string NotShown(ViewState state, int64_t position, std::string_view msg) {
  return AnswerWriter()
      .Number("state", state)
      .Number("pos", position)
      .Text("data", "")
      .Text("msg", msg)
      .Finish();
}

// The answer for a position whose line could not be given: taken while it
// was read (its segment may be gone with it), or really missing.
std::string Unread(int64_t position, const std::function<int64_t()>& currentGet) {
  if (currentGet() > position) return NotShown(kViewTakenAlready, position, texts::kViewTaken);
  return NotShown(kViewUnreadable, position, texts::kGetSourceError);
}

void Key(RawJsonWriter& writer, std::string_view key) {
  writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}
void String(RawJsonWriter& writer, std::string_view value) {
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

std::string ViewRefused(int64_t position) {
  return NotShown(kViewBadRequest, position < 0 ? 0 : position, texts::kViewBadRequest);
}

std::string ViewAnswer(const ViewWindow& window, int64_t position, int count,
                       const std::function<int64_t()>& currentGet) {
  if (position < 0 || count < 0 || count > kMaxViewCount) return ViewRefused(position);
  if (position < window.getPosition) {
    return NotShown(kViewTakenAlready, position, texts::kViewTaken);
  }
  if (position >= window.available) return NotShown(kViewNotPutYet, position, texts::kViewNotPut);

  LineFinder finder(window.directory);
  std::string line;
  if (count == 0) {
    for (const auto& [first, end] : window.skipped) {
      if (first <= position && position < end) {
        return NotShown(kViewNoMessage, position, texts::kViewPassedOver);
      }
    }
    if (finder.Read(position, &line) != LineFinder::kFound) return Unread(position, currentGet);
    return AnswerWriter()
        .Text("time", MakeTimestamp())
        .Number("state", kViewShown)
        .Number("pos", position)
        .Text("data", MessageData(line))
        .Text("msg", texts::kViewOk)
        .Finish();
  }

  std::string text;
  text.reserve(256);
  StringOutput output{&text};
  RawJsonWriter writer(output);
  writer.StartObject();
  Key(writer, "time");
  String(writer, MakeTimestamp());
  Key(writer, "state");
  writer.Int(kViewShown);
  Key(writer, "messages");
  writer.StartArray();
  int64_t p = position;
  int shown = 0;
  std::size_t bytes = 0;
  auto skip = window.skipped.begin();
  while (p < window.available && shown < count) {
    while (skip != window.skipped.end() && skip->second <= p) ++skip;
    if (skip != window.skipped.end() && skip->first <= p) {
      p = skip->second;
      continue;
    }
    if (finder.Read(p, &line) != LineFinder::kFound) {
      if (shown == 0) return Unread(p, currentGet);
      break;  // shown so far; a further view from "next" tells what is wrong
    }
    std::string data = MessageData(line);
    if (shown > 0 && bytes + data.size() > kMaxViewRangeBytes) break;
    bytes += data.size();
    writer.StartObject();
    Key(writer, "pos");
    writer.Int64(p);
    Key(writer, "data");
    String(writer, data);
    writer.EndObject();
    ++shown;
    ++p;
  }
  writer.EndArray();
  Key(writer, "next");
  writer.Int64(p < window.available ? p : window.available);
  Key(writer, "msg");
  String(writer, texts::kViewOk);
  writer.EndObject();
  return text;
}

}  // namespace qs
