// The file layer: every file and directory the server touches goes through
// here. Open files are named by FileHandles, positive 32-bit integers drawn
// from a process-wide registry and never reused within a run, so a stale
// handle (0, a closed one, one from an earlier run) can never reach another
// file: every operation on it simply does nothing.
//
// Each handle has its own position. Reads and writes use pread/pwrite at that
// position and nothing is flushed; a line written through one handle is at
// once visible to a read through another handle on the same file.
// ReadSegmentLine keeps the block it read last, but reads again whenever it
// reaches the end of what it holds, and drops what it holds whenever any
// handle has changed bytes before the end of a file (a failed append cut
// back).
//
// Linux note: files are not locked against deletion while open (unlike a
// Windows share mode without delete sharing). The server never deletes a file
// it still has open through its own handles, so nothing depends on that.
//
// All functions are safe to call from any thread. None throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

using FileHandle = int32_t;

// Opens the file for reading and writing, creating it empty when missing and
// never truncating it; position 0. Returns the new handle, or 0 on failure
// (missing directory, no permission, bad name, a NUL byte in the path, or the
// handle numbers used up after 2^31 - 1 opens in one run).
FileHandle OpenFile(const std::string& path);

// Opens an existing file for reading only: never creates, never writes
// (a look at a queue must leave its files as they are). 0 when it is missing
// or cannot be opened.
FileHandle OpenFileForReading(const std::string& path);

// A new handle on the file that `h` has open, sharing its descriptor (so
// two handles on one file cost one descriptor) but with a position and
// read-ahead of its own, at 0. Returns 0 for an unknown handle or when the
// handle numbers are used up.
FileHandle ShareFile(FileHandle h);

// Closes the handle and forgets it; the descriptor is closed with the last
// handle that shares it. Returns whether a descriptor was closed; unknown
// handles are ignored (false).
bool CloseFile(FileHandle h);

// Set the handle's position to 0 / to the file's length. False for an
// unknown handle.
bool SeekToStart(FileHandle h);
bool SeekToEnd(FileHandle h);

// Sets the handle's position to `offset` (0 or more). False for an unknown
// handle or a negative offset.
bool SeekTo(FileHandle h, int64_t offset);

// The handle's position; -1 for an unknown handle.
int64_t Tell(FileHandle h);

// Uses up one handle number without opening anything, so that handle numbers
// shown to clients run on as they did where a file used to be opened and
// closed again at once. Cannot fail.
void SkipHandleNumber();

// The longest line ReadSegmentLine gives back: its bytes before the LF, the
// CR included. A put stores no longer line, so both sides keep to this
// one number; it bounds what a get holds in memory for one line.
inline constexpr size_t kMaxSegmentLineBytes = 64 * 1024 * 1024;

// What ReadSegmentLine found.
enum class LineRead { kLine, kEnd, kError };

// Reads one whole line of a segment file from the handle's position: the
// bytes up to the next LF, without it and without one CR before it. Every LF
// ends a line and no other byte does (stored lines never hold a bare LF, so
// this matches how they were written, also when reading starts in the middle
// of a file). kLine: *line holds it and the position is after the LF. kEnd:
// no LF before the end of the file (nothing more, or a line still being
// written); the position stays. kError: a read failed, the handle is
// unknown, or a line runs longer than kMaxSegmentLineBytes; the position
// stays.
// With `start` / `next`: the line's first byte / the position after it
// (kLine only; unchanged otherwise).
LineRead ReadSegmentLine(FileHandle h, std::string* line, int64_t* start = nullptr,
                         int64_t* next = nullptr);

// Appends `lines`, whole lines that each end in CR LF (the caller keeps
// each within kMaxSegmentLineBytes), at the handle's position, which the
// caller keeps at the end of the file (a queue's only writer), without
// looking at the file's size: in one write as far as the system takes it.
// True, with the position after the new lines, on success; on failure
// (unknown handle, full disk, a write that stops short) the file is cut
// back to where they began, the position stays, false. Several messages
// stored together cost one write.
bool AppendLines(FileHandle h, std::string_view lines);

// Cuts the file at `path` back to `length` bytes, as a failed append cuts
// back its own: for lines appended through a handle closed since, that
// must not stay. Readers drop what they kept of the file. False when it
// could not be done.
bool CutBackFile(const std::string& path, int64_t length);

// Deletes one file. False when it is missing or cannot be deleted.
bool RemoveFile(const std::string& path);

// Makes one directory level. True when made, false when it exists already,
// its parent is missing or it cannot be made. A trailing "/" is accepted.
bool MakeDirectory(const std::string& path);

// Makes a directory and every missing parent. True when the directory exists
// afterwards.
bool MakeDirectoryTree(const std::string& path);

// Deletes the directory with everything below it. Leading spaces of the path
// are skipped. Entries whose names begin with "." are skipped (so their
// directory stays and the result is false), and so is anything more than 128
// levels down. Symbolic links are removed as links and never followed, and a
// path that is itself a symbolic link is refused. Returns whether the
// directory is gone; the empty path, "/" and a path that is not a directory
// give false and remove nothing.
bool RemoveDirectoryTree(const std::string& path);

// The whole content of the file; missing, empty, not a regular file or
// unreadable gives "". (Writers are not shut out while it reads.)
std::string ReadWholeFile(const std::string& path);

// Makes the bytes the whole content of the file (created or emptied, then
// written through the write seam). True when all bytes were written; false
// on an empty path or any failure, which may leave the file empty or cut
// short: use ReplaceFileAtomically where that matters.
bool WriteWholeFile(const std::string& path, std::string_view bytes);

// Replaces the file with the bytes so that a crash at any moment leaves
// either the old or the new content: writes `path` + ".tmp", fsyncs it,
// renames it over `path`, fsyncs the directory; true when every step
// succeeded. On a failure before the rename the temporary file is removed,
// `path` is untouched, and false returned; when only the final directory
// fsync fails, the new content is in place but false is returned since it
// may not survive a crash. A leftover or planted `path` + ".tmp" is removed
// first, never written through.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// The one place where file data is written (AppendLines, WriteWholeFile,
// ReplaceFileAtomically), so a test can make writes fail (a full disk) and
// check that nothing half-written remains. Pass nullptr to restore pwrite.
// A replacement returns like pwrite and sets errno on -1.
using PwriteFunction = ssize_t (*)(int fd, const void* buf, size_t count,
                                   off_t offset);
void SetPwriteForTesting(PwriteFunction fn);

}  // namespace qs
