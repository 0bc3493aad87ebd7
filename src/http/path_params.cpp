#include "http/path_params.h"

namespace qs {
namespace {

// Calls store(first, name, value) for each piece of `path` that is exactly
// one name and one value; `first` tells the first piece of the path.
template <typename Store>
void ForEachPair(std::string_view path, Store&& store) {
  int index = 0;
  ForEachPiece(path, "&", [&](std::string_view piece) {
    ++index;
    std::string_view parts[2];
    int count = 0;
    ForEachPiece(piece, "=", [&](std::string_view part) {
      if (count < 2) parts[count] = part;
      ++count;
    });
    if (count != 2) return;
    store(index == 1, parts[0], parts[1]);
  });
}

}  // namespace

void ParsePathParams(std::string_view path, KeyValueTable& params) {
  ForEachPair(path, [&](bool first, std::string_view name, std::string_view value) {
    if (first) {
      // The leading "/" of the path belongs to the first name.
      params.StoreText(ReplaceText(name, "/", ""), value);
    } else {
      params.StoreText(name, value);
    }
  });
}

PathParams::PathParams(std::string_view path) : path_(path) {
  bool inPlace = true;
  ForEachPair(path, [&](bool first, std::string_view name, std::string_view value) {
    if (!inPlace) return;
    if (first) {
      firstName_ = ReplaceText(name, "/", "");
      name = firstName_;
    }
    // A name beginning with "//" reaches into nested members (or, as
    // "////", names one that begins with "//"): the table works that out.
    if (name.starts_with("//") || count_ == kMaxPairs) {
      inPlace = false;
      return;
    }
    pairs_[count_++] = Pair{name, value};
  });
  if (!inPlace) {
    table_.emplace();
    ParsePathParams(path, *table_);
  }
}

std::string PathParams::ReadText(std::string_view name) const {
  if (table_) return table_->ReadText(name);
  if (name.starts_with("//")) {
    // A path key: read as the table reads it.
    KeyValueTable table;
    ParsePathParams(path_, table);
    return table.ReadText(name);
  }
  // Plain names only: the last pair of the name wins, as in the table.
  for (std::size_t i = count_; i > 0; --i) {
    if (pairs_[i - 1].name == name) return std::string(pairs_[i - 1].value);
  }
  return std::string();
}

bool PathParams::Has(std::string_view name) const {
  if (table_) return table_->ShapeOf(name) == KeyValueTable::KeyShape::kValue;
  for (std::size_t i = 0; i < count_; ++i) {
    if (pairs_[i].name == name) return true;
  }
  return false;
}

}  // namespace qs
