/*
 * Builds the compact JSON answers by appending to one string that stays an open object:
 * AnswerWriter holds "{" plus the members so far with no closing brace, each member adds a comma
 * only when something follows the brace, keys and texts go through the RawJsonWriter, and Finish
 * closes the object and moves the text out. HandedOut and NothingHandedOut fix the member order of
 * the single-get answers on top of it.
 */
#include "queue/answers.h"

#include "support/clock.h"
#include "support/json_output.h"
#include "support/texts.h"

namespace qs {
namespace {

// Appends the JSON form of a string (quotes and escapes) the way the
// answers have always been written: RapidJSON's writer with no validation,
// so GBK bytes pass through unchanged.
void AppendString(std::string& text, std::string_view value) {
  StringOutput output{&text};
  RawJsonWriter writer(output);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

void AppendJsonString(std::string& text, std::string_view value) { AppendString(text, value); }

std::string DeadlineIn(int seconds) {
  // Seconds are widened to 64 bits before the multiplication, so a large count cannot overflow
  // int: 30 seconds becomes 30000 milliseconds from now.
  return MakeTimestampAt(ReadLocalTimeIn(int64_t{seconds} * 1000));
}

AnswerWriter::AnswerWriter() {
  text_.reserve(160);
  text_.push_back('{');
}

AnswerWriter::AnswerWriter(std::string finished) : text_(std::move(finished)) {
  // Reopens the object so members can follow: "{\"a\":1}" becomes "{\"a\":1" and the next member
  // adds a comma; "{}" becomes "{", and an empty string also starts as "{".
  if (!text_.empty() && text_.back() == '}') text_.pop_back();
  if (text_.empty()) text_.push_back('{');
}

AnswerWriter& AnswerWriter::Text(std::string_view key, std::string_view value) {
  // A size above 1 means a member already follows the brace, so only the first member goes without
  // a comma.
  if (text_.size() > 1) text_.push_back(',');
  AppendString(text_, key);
  text_.push_back(':');
  AppendString(text_, value);
  return *this;
}

AnswerWriter& AnswerWriter::Number(std::string_view key, int64_t value) {
  if (text_.size() > 1) text_.push_back(',');
  AppendString(text_, key);
  text_.push_back(':');
  text_ += std::to_string(value);
  return *this;
}

std::string& AnswerWriter::Member(std::string_view key) {
  if (text_.size() > 1) text_.push_back(',');
  AppendString(text_, key);
  text_.push_back(':');
  return text_;
}

std::string AnswerWriter::Finish() {
  text_.push_back('}');
  // The text is moved out: the writer holds no valid object afterwards.
  return std::move(text_);
}

std::string HandedOut(int64_t position, int32_t openedSegment, const std::string* line,
                      int32_t reader) {
  AnswerWriter answer;
  // A null line gives state 2 with empty data, and a line gives state 1 with its text.
  answer.Text("time", MakeTimestamp())
      .Number("state", line != nullptr ? 1 : 2)
      .Number("pos", position)
      .Number("Filenumber", openedSegment)
      .Text("data", line != nullptr ? std::string_view(*line) : std::string_view());
  if (line != nullptr) {
    std::string msg(texts::kGetOk);
    msg += '0';  // contact number: a neutral placeholder
    answer.Text("msg", msg);
  } else {
    answer.Text("msg", texts::kGetSourceError);
  }
  return answer.Number("File", reader).Finish();
}

std::string NothingHandedOut(int64_t getPosition, std::string_view msg) {
  return AnswerWriter()
      .Number("state", 0)
      .Number("pos", getPosition)
      .Number("Filenumber", 0)
      .Text("data", "")
      .Text("msg", msg)
      .Finish();
}

}  // namespace qs
