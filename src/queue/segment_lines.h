// Reading positions back out of segment lines. Every stored line ends in
// "|" and its position, so a reader can check that a line is the one it
// wants and can find its place in a segment without counting lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.h"

namespace qs {

// The longest message line a put stores: the text before "|" and the
// position (a path message once its CR LF became "<br />", or a body line
// with its "=" and escapes). With "|", the longest position (19 digits) and
// the CR it ends in, such a line is still one the segment reader gives back
// (kMaxSegmentLineBytes), so nothing a put accepts can make its queue
// unreadable.
inline constexpr size_t kMaxMessageLineBytes = kMaxSegmentLineBytes - 21;

// The longest body that is stored whatever bytes it holds: escaping makes a
// byte at most four. A longer body is stored while its line still fits
// kMaxMessageLineBytes (a plain-text body up to kMaxMessageLineBytes - 1).
inline constexpr size_t kMaxBodyBytesAlwaysStored = (kMaxMessageLineBytes - 1) / 4;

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

// Reads the line of `position` from the segment file at `path`, without
// keeping anything open: from byte `hint` when it is known (>= 0) to start
// there, else from where FindReadStart says. kFound: *line holds it
// (without its line end) and *start where it begins. kMissing: the file or
// the line is not there. kError: the file could not be read.
enum class LineLookup { kFound, kMissing, kError };
LineLookup ReadLineOfPosition(const std::string& path, int64_t position, int64_t hint,
                              std::string* line, int64_t* start);

// The stored form of a message that came as a request body: "=" and the
// bytes with "\\" and every control byte escaped ("\\\\", "\\r", "\\n",
// "\\xHH" for the others below 0x20 and for 0x7F), so that the message stays
// one line whatever it holds. A message from a path never begins with "=",
// so the two kinds cannot be confused. The empty text when the line would be
// longer than `maxBytes`: encoding stops there, so a body with many escapes
// never costs more memory than the limit. Cannot fail.
std::string EncodeBodyLine(std::string_view body, size_t maxBytes = SIZE_MAX);
// The same line appended to *out (so many lines share one buffer); false,
// with *out as it was, when the line would be longer than `maxBytes`.
bool AppendBodyLine(std::string* out, std::string_view body, size_t maxBytes = SIZE_MAX);

// The data a get hands out for a stored line (without its line end): a
// body line decoded back to its bytes, followed by "|" and the position as
// stored; any other line as it is. Cannot fail (an escape that is not one
// of the above is kept as it stands).
std::string DecodeStoredLine(std::string_view line);

}  // namespace qs
