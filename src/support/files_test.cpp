/*
 * Tests the file layer: numbered handles from OpenFile and ShareFile, line reads with
 * ReadSegmentLine, appends, seeks, whole-file and atomic writes, and directory making and removal.
 * The FilesTest fixture gives every test a fresh directory made with mkdtemp and removes it
 * afterwards. Put and Get write and read raw bytes with standard streams, so what the tests check
 * never depends on the code being tested. Handle 0 is what a failed open or share returns.
 * Failures are injected through SetPwriteForTesting, and TearDown always resets that seam.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array and not a
  // string literal. The ASSERT stops the test before dir_ is set to a template that was never
  // created.
  void SetUp() override {
    char pattern[] = "/tmp/qs-files-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // WholeFileReadAndWrite ends with FailingPwrite still installed, and an assertion can leave a
    // test before its own reset. Resetting here keeps the seam from carrying into the next test.
    SetPwriteForTesting(nullptr);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing inside TearDown.
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Put(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so its bytes are flushed and
    // the file is closed before the test opens it again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the raw bytes, CR and NUL included, through a separate stream and not through a
    // FileHandle.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

// The next whole line, "<kEnd>" at the end or "<kError>".
std::string NextLine(FileHandle h) {
  std::string line;
  // Returns the line itself for kLine and marker strings for the other two results. kError falls
  // through to the return after the switch.
  switch (ReadSegmentLine(h, &line)) {
    case LineRead::kLine:
      return line;
    case LineRead::kEnd:
      return "<kEnd>";
    case LineRead::kError:
      break;
  }
  return "<kError>";
}

TEST_F(FilesTest, ReaderSeesLinesAppendedThroughAnotherHandleAfterEndOfFile) {
  const std::string path = Path("shared");
  const FileHandle writer = OpenFile(path);
  const FileHandle reader = OpenFile(path);
  ASSERT_TRUE(AppendLines(writer, "first\r\n"));
  EXPECT_EQ(NextLine(reader), "first");
  // A second kEnd shows that end of file is not sticky. The lines appended afterwards are still
  // read through this same handle.
  EXPECT_EQ(NextLine(reader), "<kEnd>");
  EXPECT_EQ(NextLine(reader), "<kEnd>");
  ASSERT_TRUE(AppendLines(writer, "second\r\n"));
  ASSERT_TRUE(AppendLines(writer, "third\r\n"));
  EXPECT_EQ(NextLine(reader), "second");
  EXPECT_EQ(NextLine(reader), "third");
  EXPECT_EQ(NextLine(reader), "<kEnd>");
  CloseFile(writer);
  CloseFile(reader);
}

TEST_F(FilesTest, SeeksMoveTheHandlesOwnPositionOnly) {
  const std::string path = Path("seek");
  Put(path, "a\r\n");
  const FileHandle h = OpenFile(path);
  const FileHandle other = OpenFile(path);
  // Only h moves to the end. other stays at offset 0, so its first read below gives "a" even after
  // the append.
  ASSERT_TRUE(SeekToEnd(h));
  ASSERT_TRUE(AppendLines(h, "b\r\n"));
  EXPECT_EQ(Get(path), "a\r\nb\r\n");
  EXPECT_EQ(NextLine(other), "a");
  ASSERT_TRUE(SeekToStart(h));
  EXPECT_EQ(NextLine(h), "a");
  EXPECT_EQ(NextLine(h), "b");
  // After h has read both lines, other is still just past "a", so the handles keep separate
  // positions on one file.
  EXPECT_EQ(NextLine(other), "b");
  CloseFile(h);
  CloseFile(other);
}

TEST_F(FilesTest, SharedHandlesKeepTheirOwnPlaceAndOneDescriptor) {
  const std::string path = Path("shared");
  Put(path, "a\r\n");
  const FileHandle writer = OpenFile(path);
  ASSERT_TRUE(SeekToEnd(writer));
  const FileHandle reader = ShareFile(writer);
  // A shared handle gets a new, larger number and its own position, which starts at 0 because the
  // reader reads "a" first. Sharing the invalid handle 0 gives 0.
  ASSERT_GT(reader, writer);
  EXPECT_EQ(ShareFile(0), 0);
  ASSERT_TRUE(AppendLines(writer, "b\r\n"));
  std::string line;
  EXPECT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
  EXPECT_EQ(line, "b");
  EXPECT_EQ(ReadSegmentLine(reader, &line), LineRead::kEnd);
  // The expected results show that closing one of two sharers gives false, closing the last one
  // gives true, and closing it again gives false.
  EXPECT_FALSE(CloseFile(writer)) << "the reader still holds the descriptor";
  ASSERT_TRUE(SeekTo(reader, 0));
  EXPECT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
  EXPECT_TRUE(CloseFile(reader));
  EXPECT_FALSE(CloseFile(reader));
}

TEST_F(FilesTest, SegmentLinesEndAtEveryLineFeedAndNeverHalfWritten) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;  // then kEnd
  };
  // Each case lists the whole lines expected, after which kEnd is expected. "\x81\n" shows that LF
  // ends a line even right after a lead byte. The NUL case is built with explicit lengths so the
  // string does not stop at the NUL. "\r\n\n" gives two empty lines, so a bare LF also ends a
  // line.
  const Case cases[] = {
      {"", {}},
      {"a|0\r\nb|1\r\n", {"a|0", "b|1"}},
      {"a|0\r\ntorn", {"a|0"}},              // a line still being written
      {"\x81\nx\n", {"\x81", "x"}},          // no double-byte rule at LF
      {std::string("n\0l\x1A|2\n", 7), {std::string("n\0l\x1A|2", 6)}},
      {"\r\n\n", {"", ""}},
      {std::string(40000, 'x') + "|3\r\n", {std::string(40000, 'x') + "|3"}},
  };
  for (const Case& c : cases) {
    const std::string path = Path("segment");
    Put(path, c.bytes);
    const FileHandle h = OpenFile(path);
    std::string line;
    for (const std::string& expected : c.lines) {
      ASSERT_EQ(ReadSegmentLine(h, &line), LineRead::kLine) << expected;
      EXPECT_EQ(line, expected);
    }
    // If Tell is the same before and after kEnd, reaching the end did not consume the unfinished
    // "torn" bytes. A later read can then get the whole line.
    const int64_t end = Tell(h);
    EXPECT_EQ(ReadSegmentLine(h, &line), LineRead::kEnd);
    EXPECT_EQ(Tell(h), end) << "the position stays before an unfinished line";
    CloseFile(h);
  }
  std::string line;
  // Handle 0 never refers to an open file, so reading from it reports kError.
  EXPECT_EQ(ReadSegmentLine(0, &line), LineRead::kError);
}

TEST_F(FilesTest, EveryLineAppendedIsOneTheSegmentReaderGivesBack) {
  const std::string path = Path("limit");
  const FileHandle writer = OpenFile(path);
  const FileHandle reader = OpenFile(path);
  // With its CR, the longest text fills the reader's limit exactly (a put
  // never stores a longer one).
  const std::string longest(kMaxSegmentLineBytes - 1, 'x');
  ASSERT_TRUE(AppendLines(writer, "a\r\n"));
  ASSERT_TRUE(AppendLines(writer, longest + "\r\n"));
  ASSERT_TRUE(AppendLines(writer, "b\r\n"));
  const std::string a = "a";
  const std::string b = "b";
  std::string line;
  // The list holds pointers, so the long string is not copied.
  for (const std::string* expected : {&a, &longest, &b}) {
    ASSERT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
    // EXPECT_TRUE with the size streamed keeps a failure message to one number instead of printing
    // the whole long line.
    EXPECT_TRUE(line == *expected) << line.size();
  }
  EXPECT_EQ(ReadSegmentLine(reader, &line), LineRead::kEnd);
  CloseFile(writer);
  CloseFile(reader);
}

TEST_F(FilesTest, SegmentLinesReadFromAKeptBlockAreNeverStale) {
  const std::string path = Path("kept");
  // The trailing "to" has no line end, so it is the start of a line still being written.
  Put(path, "l1\r\nl2\r\nto");
  const FileHandle reader = OpenFile(path);
  const FileHandle writer = OpenFile(path);
  std::string line;
  ASSERT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
  EXPECT_EQ(line, "l1");
  ASSERT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
  EXPECT_EQ(line, "l2");
  // A line the reader kept only the start of is read whole once written.
  EXPECT_EQ(ReadSegmentLine(reader, &line), LineRead::kEnd);
  ASSERT_TRUE(SeekToEnd(writer));
  // The appended "rn\r\n" finishes the line at the byte where the reader stopped. Getting "torn"
  // back shows the reader does not reuse bytes it read before the append.
  ASSERT_TRUE(AppendLines(writer, "rn\r\n"));
  ASSERT_EQ(ReadSegmentLine(reader, &line), LineRead::kLine);
  EXPECT_EQ(line, "torn");
  CloseFile(reader);
  CloseFile(writer);
}

TEST_F(FilesTest, SegmentLinesReadRightWhateverBlockTheHandleKeeps) {
  // Thousands of readers keep whole blocks, the next ones quarter blocks
  // (shorter than the long line), the last ones nothing.
  const std::string path = Path("many");
  const std::string longLine(3000, 'b');
  Put(path, "a\r\n" + longLine + "\r\nc\r\n");
  const FileHandle first = OpenFile(path);
  // Shared handles: thousands of readers on one descriptor.
  std::vector<FileHandle> handles(12000);
  // Every share must succeed. The assignment inside ASSERT_NE stores each handle while it is
  // checked.
  for (FileHandle& h : handles) ASSERT_NE(h = ShareFile(first), 0);
  // The outer loop runs over lines and the inner one over handles, so every handle reads one line
  // per round and has to keep its own position.
  for (const std::string& expected : {std::string("a"), longLine, std::string("c")}) {
    for (FileHandle h : handles) {
      std::string line;
      ASSERT_EQ(ReadSegmentLine(h, &line), LineRead::kLine);
      ASSERT_EQ(line, expected);
    }
  }
  for (FileHandle h : handles) CloseFile(h);
  CloseFile(first);
}

ssize_t FailingPwrite(int, const void*, size_t, off_t) {
  // Acts like a full disk: no bytes are written, -1 is returned and errno is set.
  errno = ENOSPC;
  return -1;
}

ssize_t HalfPwrite(int fd, const void* data, size_t size, off_t offset) {
  // A short write that really reaches the file. For the 38-byte line below, 19 bytes are written,
  // and the file must still equal `before` afterwards.
  return ::pwrite(fd, data, size / 2, offset);
}

TEST_F(FilesTest, AFailedAppendLeavesTheFileByteIdentical) {
  int n = 0;
  // Each seam gets its own file, named full0 and full1 by the counter, so the second case starts
  // from clean bytes.
  for (PwriteFunction seam : {FailingPwrite, HalfPwrite}) {
    SCOPED_TRACE(n);
    const std::string path = Path("full" + std::to_string(n++));
    const std::string before = "old1\r\nold2\r\n";
    Put(path, before);
    const FileHandle h = OpenFile(path);
    const FileHandle reader = OpenFile(path);
    ASSERT_TRUE(SeekToEnd(h));
    SetPwriteForTesting(seam);
    EXPECT_FALSE(AppendLines(h, "a line long enough to be cut in half\r\n"));
    SetPwriteForTesting(nullptr);
    // A failed append must leave the file exactly as it was, so the 19 bytes HalfPwrite wrote must
    // not remain.
    EXPECT_EQ(Get(path), before);
    // The position did not move: the next line lands where this one would.
    ASSERT_TRUE(AppendLines(h, "x\r\n"));
    EXPECT_EQ(Get(path), before + "x\r\n");
    // The reader goes straight from old2 to x, with no partial line left between them.
    for (const char* expected : {"old1", "old2", "x", "<kEnd>"}) EXPECT_EQ(NextLine(reader), expected);
    CloseFile(h);
    CloseFile(reader);
  }
}

TEST_F(FilesTest, UnknownAndClosedHandlesDoNothing) {
  const std::string path = Path("closed");
  Put(path, "keep\r\n");
  const FileHandle h = OpenFile(path);
  ASSERT_GT(h, 0);
  CloseFile(h);
  // Covers a closed handle, the invalid 0, a negative number and the largest int. Every call on
  // them fails, and CloseFile on them is only required not to crash.
  for (FileHandle bad : {h, FileHandle{0}, FileHandle{-1}, FileHandle{2147483647}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NextLine(bad), "<kError>");
    EXPECT_FALSE(AppendLines(bad, "x\r\n"));
    EXPECT_FALSE(SeekToStart(bad));
    EXPECT_FALSE(SeekToEnd(bad));
    CloseFile(bad);
  }
  EXPECT_EQ(Get(path), "keep\r\n");
  // A closed handle's number is never given out again.
  const FileHandle next = OpenFile(path);
  // The new handle number is greater than the closed one, so it is not a reused number.
  EXPECT_GT(next, h);
  EXPECT_EQ(NextLine(next), "keep");
  CloseFile(next);
}

TEST_F(FilesTest, OpenCreatesButNeverTruncates) {
  const std::string path = Path("open");
  FileHandle h = OpenFile(path);
  ASSERT_GT(h, 0);
  ASSERT_TRUE(AppendLines(h, "x\r\n"));
  CloseFile(h);
  h = OpenFile(path);
  EXPECT_EQ(NextLine(h), "x");
  CloseFile(h);
  // Each case fails with 0: a missing parent directory, a directory, an empty path, and a path
  // holding a NUL byte.
  EXPECT_EQ(OpenFile(Path("missing/file")), 0);
  EXPECT_EQ(OpenFile(dir_), 0);  // a directory
  EXPECT_EQ(OpenFile(""), 0);
  // The part before the NUL names a file that exists. Returning 0 therefore shows the whole path
  // is refused instead of being opened as its prefix.
  EXPECT_EQ(OpenFile(path + std::string("\0.evil", 6)), 0);
}

TEST_F(FilesTest, RemoveFile) {
  const std::string path = Path("gone");
  Put(path, "x");
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(fs::exists(path));
  // A second remove of the same path fails, and a directory is not removed as a file.
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(RemoveFile(dir_));
}

TEST_F(FilesTest, MakeDirectoryMakesOneLevel) {
  EXPECT_TRUE(MakeDirectory(Path("one")));
  EXPECT_FALSE(MakeDirectory(Path("one")));  // exists already
  // A trailing slash is accepted.
  EXPECT_TRUE(MakeDirectory(Path("two/")));
  EXPECT_FALSE(MakeDirectory(Path("missing/three")));
  EXPECT_FALSE(MakeDirectory(""));
  EXPECT_TRUE(fs::is_directory(Path("one")));
  EXPECT_TRUE(fs::is_directory(Path("two")));
}

TEST_F(FilesTest, MakeDirectoryTreeMakesMissingParents) {
  // A doubled slash inside the path is tolerated.
  EXPECT_TRUE(MakeDirectoryTree(Path("a/b//c")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(MakeDirectoryTree(Path("a/b/c")));  // existing counts
  EXPECT_TRUE(MakeDirectoryTree(Path("a/b/d/")));
  Put(Path("file"), "x");
  // Fails because the existing "file" is a regular file, so no directory can be made under it.
  EXPECT_FALSE(MakeDirectoryTree(Path("file/sub")));
  EXPECT_FALSE(MakeDirectoryTree(""));
}

TEST_F(FilesTest, RemoveDirectoryTreeRemovesEverythingBelow) {
  ASSERT_TRUE(MakeDirectoryTree(Path("q/sub/deeper")));
  Put(Path("q/0.txt"), "x");
  Put(Path("q/sub/1.txt"), "y");
  Put(Path("q/sub/deeper/2.txt"), "z");
  // The handle is still open when the tree is removed and is closed only afterwards.
  const FileHandle open = OpenFile(Path("q/3.txt"));  // open files go too on Linux
  EXPECT_TRUE(RemoveDirectoryTree(Path("q")));
  EXPECT_FALSE(fs::exists(Path("q")));
  CloseFile(open);
}

TEST_F(FilesTest, RemoveDirectoryTreeNeverFollowsSymbolicLinks) {
  ASSERT_TRUE(MakeDirectoryTree(Path("outside")));
  Put(Path("outside/precious"), "keep");
  ASSERT_TRUE(MakeDirectoryTree(Path("q")));
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("q/link").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/precious").c_str(), Path("q/filelink").c_str()), 0);
  // Three links: one to a directory and one to a file, both inside q, and dirlink at the top
  // level.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("dirlink").c_str()), 0);

  // The path itself a link: refused, with or without a trailing slash.
  EXPECT_FALSE(RemoveDirectoryTree(Path("dirlink")));
  EXPECT_FALSE(RemoveDirectoryTree(Path("dirlink/")));
  EXPECT_TRUE(fs::is_symlink(Path("dirlink")));

  // Links inside go as links.
  EXPECT_TRUE(RemoveDirectoryTree(Path("q")));
  EXPECT_FALSE(fs::exists(Path("q")));
  EXPECT_EQ(Get(Path("outside/precious")), "keep");
}

TEST_F(FilesTest, RemoveDirectoryTreeRefusals) {
  ASSERT_TRUE(MakeDirectoryTree(Path("q/sub")));
  Put(Path("q/.hidden"), "x");
  Put(Path("q/sub/1.txt"), "y");
  // A dot entry is skipped, so the directory stays; the rest goes.
  EXPECT_FALSE(RemoveDirectoryTree(Path("q")));
  EXPECT_TRUE(fs::exists(Path("q/.hidden")));
  EXPECT_FALSE(fs::exists(Path("q/sub")));

  Put(Path("plain"), "x");
  EXPECT_FALSE(RemoveDirectoryTree(Path("plain")));
  EXPECT_EQ(Get(Path("plain")), "x");
  // An empty path, spaces only, the root, a doubled root and the root after spaces are all
  // refused.
  for (const char* path : {"", "   ", "/", "//", "  /"}) EXPECT_FALSE(RemoveDirectoryTree(path)) << path;
  EXPECT_FALSE(RemoveDirectoryTree(Path("missing")));
  // Leading spaces are skipped.
  ASSERT_TRUE(MakeDirectory(Path("r")));
  EXPECT_TRUE(RemoveDirectoryTree("  " + Path("r")));
}

TEST_F(FilesTest, WholeFileReadAndWrite) {
  const std::string path = Path("whole");
  // The explicit length of 10 keeps the NUL and the two high bytes that follow it.
  const std::string bytes = std::string("{\"a\":1}\0\xB0\xA1", 10);
  EXPECT_TRUE(WriteWholeFile(path, bytes));
  EXPECT_EQ(ReadWholeFile(path), bytes);
  EXPECT_TRUE(WriteWholeFile(path, "short"));  // replaces, never leaves a tail
  EXPECT_EQ(ReadWholeFile(path), "short");
  EXPECT_TRUE(WriteWholeFile(path, ""));
  EXPECT_EQ(ReadWholeFile(path), "");
  // Writing an empty text leaves a file of zero bytes.
  EXPECT_EQ(fs::file_size(path), 0u);

  EXPECT_FALSE(WriteWholeFile("", "x"));
  EXPECT_FALSE(WriteWholeFile(Path("missing/x"), "x"));
  EXPECT_EQ(ReadWholeFile(Path("missing")), "");
  EXPECT_EQ(ReadWholeFile(dir_), "");
  // The failing seam is left in place, and TearDown resets it.
  SetPwriteForTesting(FailingPwrite);
  EXPECT_FALSE(WriteWholeFile(path, "x"));
}

TEST_F(FilesTest, ReplaceFileAtomically) {
  const std::string path = Path("state.txt");
  Put(path, "old");
  EXPECT_TRUE(ReplaceFileAtomically(path, "new content"));
  EXPECT_EQ(Get(path), "new content");
  // The temporary file sits next to the target as path + ".tmp" and must be gone after success.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A failed write keeps the old content and leaves no temporary file.
  for (PwriteFunction seam : {FailingPwrite, HalfPwrite}) {
    SetPwriteForTesting(seam);
    EXPECT_FALSE(ReplaceFileAtomically(path, "never seen"));
    SetPwriteForTesting(nullptr);
    EXPECT_EQ(Get(path), "new content");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }

  // A link planted under the temporary name is not written through.
  Put(Path("victim"), "keep");
  // A link to victim is planted at the temporary name. The replace still succeeds, and victim
  // keeps its bytes.
  ASSERT_EQ(symlink(Path("victim").c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_TRUE(ReplaceFileAtomically(path, "third"));
  EXPECT_EQ(Get(path), "third");
  EXPECT_EQ(Get(Path("victim")), "keep");

  EXPECT_FALSE(ReplaceFileAtomically(Path("missing/state.txt"), "x"));
  EXPECT_FALSE(ReplaceFileAtomically("", "x"));
}

// Request threads open, append, read and close files at once; the handle
// table must stay sound and every thread must read back its own lines.
TEST_F(FilesTest, ConcurrentHandlesStayApart) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own file c<t> and its own mismatches slot. The slots are read
    // only after every thread is joined.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Appended rather than "c" + std::to_string(t): GCC 12 at -O2 and up
        // warns of a memcpy overlap in that operator+ that cannot happen.
        const std::string path = Path(std::string("c").append(std::to_string(t)));
        const FileHandle writer = OpenFile(path);
        const FileHandle reader = OpenFile(path);
        // The reader is moved to the end before the writer appends, so its next line can only be
        // the one appended in this round.
        SeekToEnd(reader);
        const std::string line = std::to_string(t) + ":" + std::to_string(round);
        SeekToEnd(writer);
        AppendLines(writer, line + "\r\n");
        if (NextLine(reader) != line) ++mismatches[t];
        CloseFile(writer);
        CloseFile(reader);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace qs
