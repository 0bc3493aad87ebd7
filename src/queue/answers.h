// The JSON answers of the queue operations, written straight to text:
// compact, members in the order given, non-ASCII bytes as they are (GBK),
// the same bytes a key-value table would give, without building one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

class AnswerWriter {
 public:
  AnswerWriter();
  // Goes on with a finished answer: members added come after its own.
  explicit AnswerWriter(std::string finished);
  AnswerWriter& Text(std::string_view key, std::string_view value);
  AnswerWriter& Number(std::string_view key, int64_t value);
  // Starts a member whose value the caller appends, as JSON text, to the
  // text returned (an array, say) before the next member or Finish.
  std::string& Member(std::string_view key);
  // The finished object; the writer is spent afterwards.
  std::string Finish();

 private:
  std::string text_;
};

// Appends the JSON string of `value` (quotes and escapes) to `text`, as
// every answer writes its texts.
void AppendJsonString(std::string& text, std::string_view value);

// A lease's "deadline": the answer's clock `seconds` from now.
std::string DeadlineIn(int seconds);

// The answer of a get that was due a message: "state" 1 with the line, or 2
// with "源数据出错" and empty data (line null). `openedSegment`: the
// segment this get opened ("Filenumber"); `reader`: the reader's handle.
std::string HandedOut(int64_t position, int32_t openedSegment, const std::string* line,
                      int32_t reader);

// The answer of a get that hands out nothing: no "time", no "File".
std::string NothingHandedOut(int64_t getPosition, std::string_view msg);

}  // namespace qs
