// Reading positions back out of segment lines. Every stored line ends in
// "|" and its position, so a reader can check that a line is the one it
// wants and can find its place in a segment without counting lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

// The position a stored line carries: the decimal digits after its last
// "|" (CR LF already cut off). Nothing when there is no "|", or what follows
// it is not a plain non-negative decimal number (no sign, no leading zeros,
// fits 63 bits). Cannot fail.
std::optional<int64_t> ParseLinePosition(std::string_view line);

// Where in the segment file at `path` a reader looking for the line of
// `position` should start reading: a line start at or before that line, so
// that reading forward from it and skipping older lines reaches it. Found by
// a binary search over byte offsets (the lines of a segment carry rising
// positions), so the cost is a few reads, not a pass over every line before
// it. 0 when the file is small or holds nothing older; -1 when the file
// cannot be opened or read.
int64_t FindReadStart(const std::string& path, int64_t position);

}  // namespace qs
