#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace qs {
namespace {

// What ReadSegmentLine reads at once: a few lines in the common case.
constexpr size_t kSegmentReadBlock = 4096;
// What the handles may keep of their last blocks, so that the lines after
// the one read come without a system call. The first half of it goes in
// blocks of kSegmentReadBlock, the rest in quarter blocks, so that ten
// thousand readers keep theirs. Past that, a handle reads into its thread's
// block and keeps nothing: 100,000 open queues cost no more memory than ten
// thousand.
constexpr size_t kKeptBytesBudget = 16 << 20;
constexpr size_t kSmallKeptBlock = kSegmentReadBlock / 4;
std::atomic<size_t> gKeptBytes{0};

// A handle's last block of a segment file, counted against kKeptBytesBudget.
struct KeptBlock {
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { Release(); }
  // Takes a block if the budget has room for one. False otherwise.
  bool Take() {
    if (bytes) return true;
    const size_t want =
        gKeptBytes.load() < kKeptBytesBudget / 2 ? kSegmentReadBlock : kSmallKeptBlock;
    if (gKeptBytes.fetch_add(want) + want > kKeptBytesBudget) {
      gKeptBytes.fetch_sub(want);
      return false;
    }
    bytes.reset(new (std::nothrow) char[want]);
    if (!bytes) {
      gKeptBytes.fetch_sub(want);
      return false;
    }
    capacity = want;
    return true;
  }
  void Release() {
    if (!bytes) return;
    bytes.reset();
    size = 0;
    gKeptBytes.fetch_sub(capacity);
    capacity = 0;
  }
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;  // of bytes
  // Bytes [start, start + size) of the file as they were when the rewrite
  // count was `rewrites`.
  int64_t start = 0;
  size_t size = 0;
  uint64_t rewrites = 0;
};

// Deeper directories than this are left in place by RemoveDirectoryTree, so
// a hostile tree cannot exhaust descriptors or the stack.
constexpr int kMaxTreeDepth = 128;

std::atomic<PwriteFunction> gPwrite{nullptr};

// Keeping a block is sound only while files grow at the end: bytes once read
// never change. Every write that changes bytes already in a file (the
// undoing of a failed append) bumps this count, and a handle whose kept
// bytes are older drops them.
std::atomic<uint64_t> gRewriteCount{0};

// An open descriptor that several handles may share; closed with the last.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() { close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

struct FileEntry {
  std::mutex mutex;  // guards everything below
  std::shared_ptr<Descriptor> descriptor;  // null once closed
  int fd = -1;       // descriptor's fd; -1 once closed
  int64_t position = 0;
  KeptBlock block;  // ReadSegmentLine's
};

struct OpenFileTable {
  std::shared_mutex mutex;  // guards files
  std::unordered_map<FileHandle, std::shared_ptr<FileEntry>> files;
  std::atomic<int64_t> nextHandle{1};
};

// Deliberately never freed: request threads may still be using files while
// the process exits.
OpenFileTable& Table() {
  static OpenFileTable* table = new OpenFileTable;
  return *table;
}

// The open file behind a handle, or null. The caller locks its mutex and
// checks fd, since a CloseFile may have come in between.
std::shared_ptr<FileEntry> Lookup(FileHandle h) {
  if (h <= 0) return nullptr;
  OpenFileTable& table = Table();
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  auto it = table.files.find(h);
  return it == table.files.end() ? nullptr : it->second;
}

// A path the system would read differently from the text: an embedded NUL
// would cut it short.
bool UsablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

// One write at offset, through the write seam; retried when a signal
// interrupts it.
ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset) {
  const PwriteFunction fn = gPwrite.load();
  ssize_t written;
  do {
    errno = 0;
    written = fn != nullptr ? fn(fd, data, size, offset) : ::pwrite(fd, data, size, offset);
  } while (written < 0 && errno == EINTR);
  return written;
}

// Writes all bytes at offset; false on any failure.
bool WriteAllAt(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = WriteAt(fd, data, size, offset);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

// Removes everything below the directory open as dirFd, then closes dirFd.
void RemoveContents(int dirFd, int depth) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  const int fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // ".", ".." and hidden entries stay
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(fd, name, 0);  // a symbolic link goes as a link
      continue;
    }
    if (depth < kMaxTreeDepth) {
      const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) RemoveContents(child, depth + 1);
    }
    unlinkat(fd, name, AT_REMOVEDIR);
  }
  closedir(dir);
}

// fsyncs the directory that holds path, so a rename in it is durable.
bool SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

}  // namespace

namespace {

// Registers a new handle for the descriptor; 0 when the handle numbers are
// used up.
FileHandle Register(std::shared_ptr<Descriptor> descriptor) {
  OpenFileTable& table = Table();
  const int64_t h = table.nextHandle.fetch_add(1);
  if (h > INT32_MAX) return 0;  // handles are never reused, so they can run out
  auto file = std::make_shared<FileEntry>();
  file->fd = descriptor->fd;
  file->descriptor = std::move(descriptor);
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  table.files.emplace(static_cast<FileHandle>(h), std::move(file));
  return static_cast<FileHandle>(h);
}

}  // namespace

FileHandle OpenFile(const std::string& path) {
  if (!UsablePath(path)) return 0;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  return Register(std::make_shared<Descriptor>(fd));
}

FileHandle OpenFileForReading(const std::string& path) {
  if (!UsablePath(path)) return 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  return Register(std::make_shared<Descriptor>(fd));
}

FileHandle ShareFile(FileHandle h) {
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file) return 0;
  std::shared_ptr<Descriptor> descriptor;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    descriptor = file->descriptor;
  }
  return descriptor ? Register(std::move(descriptor)) : 0;
}

bool CloseFile(FileHandle h) {
  std::shared_ptr<FileEntry> file;
  {
    OpenFileTable& table = Table();
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    auto it = table.files.find(h);
    if (it == table.files.end()) return false;
    file = std::move(it->second);
    table.files.erase(it);
  }
  std::lock_guard<std::mutex> lock(file->mutex);
  // Only a handle can share a descriptor, so when this is its one owner no
  // other handle can come to share it meanwhile.
  const bool last = file->descriptor && file->descriptor.use_count() == 1;
  file->descriptor.reset();
  file->fd = -1;
  file->block.Release();
  return last;
}

bool SeekToStart(FileHandle h) {
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (file->fd < 0) return false;
  file->position = 0;
  return true;
}

bool SeekToEnd(FileHandle h) {
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  struct stat st;
  if (file->fd < 0 || fstat(file->fd, &st) != 0) return false;
  file->position = st.st_size;
  return true;
}

bool SeekTo(FileHandle h, int64_t offset) {
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file || offset < 0) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (file->fd < 0) return false;
  file->position = offset;
  return true;
}

int64_t Tell(FileHandle h) {
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file) return -1;
  std::lock_guard<std::mutex> lock(file->mutex);
  return file->fd < 0 ? -1 : file->position;
}

void SkipHandleNumber() { Table().nextHandle.fetch_add(1); }

LineRead ReadSegmentLine(FileHandle h, std::string* line, int64_t* start, int64_t* next) {
  line->clear();
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file) return LineRead::kError;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (file->fd < 0) return LineRead::kError;
  int64_t offset = file->position;
  auto finish = [&] {
    if (start != nullptr) *start = file->position;
    file->position = offset + 1;
    if (next != nullptr) *next = file->position;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return LineRead::kLine;
  };
  // Bytes once written are never changed but by a rewrite: a whole line in
  // the handle's last block is the line in the file.
  KeptBlock& kept = file->block;
  const uint64_t rewrites = gRewriteCount.load();
  if (kept.size > 0 && kept.rewrites == rewrites && offset >= kept.start &&
      offset < kept.start + static_cast<int64_t>(kept.size)) {
    const char* from = kept.bytes.get() + (offset - kept.start);
    const size_t available = kept.size - static_cast<size_t>(offset - kept.start);
    if (const void* lf = std::memchr(from, '\n', available)) {
      const size_t take = static_cast<size_t>(static_cast<const char*>(lf) - from);
      line->assign(from, take);
      offset += static_cast<int64_t>(take);
      return finish();
    }
  }
  // One read of a block per line, into the handle's block, or the thread's
  // when the budget is spent. A line longer than the block takes further
  // reads.
  thread_local std::unique_ptr<char[]> threadBlock;
  auto useThreadBlock = [&] {
    if (!threadBlock) threadBlock = std::make_unique<char[]>(kSegmentReadBlock);
    return threadBlock.get();
  };
  char* block;
  size_t blockSize;
  if (kept.Take()) {
    block = kept.bytes.get();
    blockSize = kept.capacity;
  } else {
    block = useThreadBlock();
    blockSize = kSegmentReadBlock;
  }
  for (;;) {
    kept.size = 0;
    ssize_t got;
    do {
      got = ::pread(file->fd, block, blockSize, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return LineRead::kError;
    if (got == 0) return LineRead::kEnd;
    const size_t available = static_cast<size_t>(got);
    if (block == kept.bytes.get()) {
      kept.start = offset;
      kept.size = available;
      kept.rewrites = rewrites;
    }
    const void* lf = std::memchr(block, '\n', available);
    const size_t take =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - block) : available;
    if (line->size() + take > kMaxSegmentLineBytes) return LineRead::kError;
    line->append(block, take);
    offset += static_cast<int64_t>(take);
    if (lf != nullptr) return finish();
    // The rest of a long line comes in whole blocks.
    if (blockSize < kSegmentReadBlock) {
      block = useThreadBlock();
      blockSize = kSegmentReadBlock;
    }
  }
}

bool AppendLines(FileHandle h, std::string_view lines) {
  std::shared_ptr<FileEntry> file = Lookup(h);
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->mutex);
  if (file->fd < 0) return false;
  const int64_t at = file->position;
  // A write larger than the system takes at once goes on where it stopped.
  size_t done = 0;
  while (done < lines.size()) {
    const ssize_t written = WriteAt(file->fd, lines.data() + done, lines.size() - done,
                                    static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  if (done != lines.size()) {
    if (done > 0) {
      // Nothing half-written may remain.
      const int saved = errno;
      (void)ftruncate(file->fd, at);
      gRewriteCount.fetch_add(1);
      errno = saved;
    }
    return false;
  }
  file->position = at + static_cast<int64_t>(lines.size());
  return true;
}

bool CutBackFile(const std::string& path, int64_t length) {
  if (!UsablePath(path) || length < 0) return false;
  int result;
  do {
    result = ::truncate(path.c_str(), length);
  } while (result != 0 && errno == EINTR);
  gRewriteCount.fetch_add(1);
  return result == 0;
}

bool RemoveFile(const std::string& path) {
  return UsablePath(path) && unlink(path.c_str()) == 0;
}

bool MakeDirectory(const std::string& path) {
  return UsablePath(path) && mkdir(path.c_str(), 0755) == 0;
}

bool MakeDirectoryTree(const std::string& path) {
  if (!UsablePath(path)) return false;
  std::string prefix = path;
  for (size_t i = 1; i < prefix.size(); ++i) {
    if (prefix[i] != '/' || prefix[i - 1] == '/') continue;
    prefix[i] = '\0';
    mkdir(prefix.c_str(), 0755);  // an existing level is fine
    prefix[i] = '/';
  }
  mkdir(prefix.c_str(), 0755);
  struct stat st;
  return stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveDirectoryTree(const std::string& path) {
  const size_t start = path.find_first_not_of(' ');
  if (start == std::string::npos || !UsablePath(path)) return false;
  std::string dir = path.substr(start);
  // A trailing "/" would make the system follow a symbolic link.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return false;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;  // missing, not a directory, or a symbolic link
  RemoveContents(fd, 0);
  return rmdir(dir.c_str()) == 0;
}

std::string ReadWholeFile(const std::string& path) {
  if (!UsablePath(path)) return std::string();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string bytes;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::string();
  }
  // The size is a hint: the file may still grow or shrink while it is read.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::string();
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  bytes.resize(used);
  return bytes;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  if (!UsablePath(path)) return false;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAllAt(fd, bytes.data(), bytes.size(), 0);
  return close(fd) == 0 && written;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
  if (!UsablePath(path)) return false;
  const std::string temporary = path + ".tmp";
  // A leftover from a crash is replaced; a symbolic link planted under the
  // temporary name is removed rather than written through.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAllAt(fd, bytes.data(), bytes.size(), 0);
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  return SyncDirectoryOf(path);
}

void SetPwriteForTesting(PwriteFunction fn) { gPwrite.store(fn); }

}  // namespace qs
