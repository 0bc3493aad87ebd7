// Writing JSON straight into a std::string with RapidJSON's writers, saving
// the copy out of a StringBuffer. Texts are GBK bytes and pass through as
// they are (no validation, no "\u" escapes of non-ASCII bytes).
#pragma once

#include <cstddef>
#include <string>

#include <rapidjson/writer.h>

namespace qs {

struct StringOutput {
  using Ch = char;
  std::string* text;
  void Put(char c) { text->push_back(c); }
  void Flush() {}
};

// Found by argument-dependent lookup from inside the writer, in place of the
// library's generic versions (which its ASCII encoder cannot see).
inline void PutReserve(StringOutput& output, std::size_t count) {
  output.text->reserve(output.text->size() + count);
}
inline void PutUnsafe(StringOutput& output, char c) { output.text->push_back(c); }

// The compact writer that keeps bytes as they are.
using RawJsonWriter = rapidjson::Writer<StringOutput, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                        rapidjson::CrtAllocator, rapidjson::kWriteNoFlags>;

}  // namespace qs
