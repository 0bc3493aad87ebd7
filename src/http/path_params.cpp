#include "http/path_params.h"

namespace qs {

void ParsePathParams(std::string_view path, KeyValueTable& params) {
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
    if (index == 1) {
      // The leading "/" of the path belongs to the first name.
      params.StoreText(ReplaceText(parts[0], "/", ""), parts[1]);
    } else {
      params.StoreText(parts[0], parts[1]);
    }
  });
}

}  // namespace qs
