// Turning the URL path of a request into its parameters. Clients put their
// parameters into the path itself, as name=value pairs joined by "&" right
// after the leading "/", for example "/type=put&name=test&data=testdata".
//
// Texts are GBK byte strings: a byte of 0x80 or above and the byte after it
// form one character, so a separator byte right after such a byte is part of
// that character and separates nothing (support/gbk.h). Nothing is
// percent-decoded, "+" stays "+", nothing is trimmed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/gbk_text.h"  // SplitText and ReplaceText, for this module's callers
#include "support/key_value_table.h"

namespace qs {

// Stores the well-formed name=value pairs of `path` into `params` with
// StoreText, in order (a later pair overwrites an earlier one of the same
// name). Only from the first piece's name is every "/" removed. Pieces that
// are not exactly one name and one value are dropped. A name beginning with
// "//" is taken by StoreText as a path key. Cannot fail.
void ParsePathParams(std::string_view path, KeyValueTable& params);

// The parameters of one request path, read the way a table filled by
// ParsePathParams reads them: ReadText(name) is what that table's ReadText
// gives. Made for every request, so the common path (a few pairs, none with
// a name beginning with "//") is read in place, without building a table;
// any other goes through one. `path` must outlive this. Cannot fail.
class PathParams {
 public:
  explicit PathParams(std::string_view path);
  PathParams(const PathParams&) = delete;
  PathParams& operator=(const PathParams&) = delete;

  std::string ReadText(std::string_view name) const;
  // Whether the path gives `name` a value (perhaps an empty one), as a
  // table's ShapeOf(name) being kValue says. `name` is a plain name.
  bool Has(std::string_view name) const;

 private:
  struct Pair {
    std::string_view name;
    std::string_view value;
  };
  // More pairs than this go through a table.
  static constexpr std::size_t kMaxPairs = 8;

  std::string_view path_;
  std::string firstName_;  // the first piece's name without its "/"
  std::array<Pair, kMaxPairs> pairs_{};
  std::size_t count_ = 0;
  std::optional<KeyValueTable> table_;  // set when the path is not read in place
};

}  // namespace qs
