// The grammar of the keys that reach into a KeyValueTable.
//
// A key that begins with "//" is a path: dots separate the names of nested
// members and "[n]" picks the n-th element (from 1) of an array, as in
// "//cars.toyota.color" or "//children[1].name". Any other key is one plain
// member name; a plain name that itself begins with "//" is written with
// "////" in front of the rest. A "." or "[" that is the trail byte of a
// double-byte character (support/gbk.h) separates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qs {

// The most steps a key may have. A table holds at most this many levels of
// nested objects and arrays, so a longer key could never lead anywhere; the
// table's tree is walked recursively, so it must not be able to nest deeper.
inline constexpr int kMaxKeySteps = 512;

// One step of a key: a member name (a view into the key), or an array index.
struct KeyStep {
  bool isIndex = false;
  std::string_view name;
  uint32_t index = 0;  // 1 to 999999999 when isIndex
};

// Yields the steps of a key one by one, without allocating. The key must
// outlive this reader and the names it hands out.
class KeySteps {
 public:
  explicit KeySteps(std::string_view key);

  // Fills `step` with the next step and returns true; false at the end of the
  // key, and false from then on once the key is refused. A path's first step
  // is always a name, the empty name included ("//" is the name "").
  bool Next(KeyStep* step);

  // Whether the key was refused: "[" not followed by 1 to 9 digits with a
  // value of at least 1 and "]", text right after "]" other than "." or "[",
  // or more than kMaxKeySteps steps. Known only once Next has returned
  // false; a caller must check it before using what the steps led to.
  bool Refused() const { return refused_; }

 private:
  std::string_view ScanName();
  bool ScanIndex(KeyStep* step);

  std::string_view text_;  // the key without its leading "//"
  size_t pos_ = 0;
  int stepCount_ = 0;
  bool isPath_ = false;
  bool done_ = false;
  bool refused_ = false;
};

}  // namespace qs
