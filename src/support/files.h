// The file layer: every file and directory the server touches goes through
// here. Open files are named by FileHandles, positive 32-bit integers drawn
// from a process-wide registry and never reused within a run, so a stale
// handle (0, a closed one, one from an earlier run) can never reach another
// file: every operation on it simply does nothing.
//
// Each handle has its own position. Reads and writes use pread/pwrite at that
// position and nothing is flushed; a line written through one handle is at
// once visible to a read through another handle on the same file.
//
// Linux note: files are not locked against deletion while open (unlike a
// Windows share mode without delete sharing). The server never deletes a file
// it still has open through its own handles, so nothing depends on that.
//
// All functions are safe to call from any thread. None throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

using FileHandle = int32_t;

// Opens the file for reading and writing, creating it empty when missing and
// never truncating it; position 0. Returns the new handle, or 0 on failure
// (missing directory, no permission, bad name).
FileHandle OpenFile(const std::string& path);

// Closes the file and forgets the handle. Unknown handles are ignored.
void CloseFile(FileHandle h);

// Set the handle's position to 0 / to the file's length. False for an
// unknown handle.
bool SeekToStart(FileHandle h);
bool SeekToEnd(FileHandle h);

// Reads one line from the handle's position. A line ends at LF (consumed),
// or at NUL or 0x1A (not consumed: the position stays on that byte, so
// every later read there gives the empty text), or at the end of the file.
// A byte of 0x80 or above takes the next byte with it, so that byte never
// ends the line. One trailing CR is dropped. Returns the empty text at the end
// of the file and for an unknown handle. Reads the file a block at a time.
std::string ReadLine(FileHandle h);

// Writes text + CR LF at the handle's position in one write; bytes after the
// position move up (the server only ever appends). On success the position
// is just after the new line. On failure (full disk, short write) the file
// is left exactly as it was, the position is unchanged, and false returned.
bool InsertLine(FileHandle h, std::string_view text);

// Deletes one file. False when it is missing or cannot be deleted.
bool RemoveFile(const std::string& path);

// Makes one directory level. True when made, false when it exists already,
// its parent is missing or it cannot be made. A trailing "/" is accepted.
bool MakeDirectory(const std::string& path);

// Makes a directory and every missing parent. True when the directory exists
// afterwards.
bool MakeDirectoryTree(const std::string& path);

// Deletes the directory with everything below it. Entries whose names begin
// with "." are skipped (so their directory stays and the result is false).
// Symbolic links are removed as links and never followed, and a path that is
// itself a symbolic link is refused. Returns whether the directory is gone;
// the empty path gives false and removes nothing.
bool RemoveDirectoryTree(const std::string& path);

// The whole content of the file; missing, empty or unreadable gives "".
std::string ReadWholeFile(const std::string& path);

// Makes the bytes the whole content of the file (created or emptied, one
// write). False on an empty path or any failure.
bool WriteWholeFile(const std::string& path, std::string_view bytes);

// Replaces the file with the bytes so that a crash at any moment leaves
// either the old or the new content: writes `path` + ".tmp", fsyncs it,
// renames it over `path`, fsyncs the directory. On any failure the
// temporary file is removed, `path` is untouched, and false returned.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// The one place where file data is written, so a test can make writes fail
// (a full disk) and check that nothing half-written remains. Pass nullptr to
// restore pwrite.
using PwriteFunction = ssize_t (*)(int fd, const void* buf, size_t count,
                                   off_t offset);
void SetPwriteForTesting(PwriteFunction fn);

}  // namespace qs
