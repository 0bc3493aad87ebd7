#include "shell/token_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace qs {
namespace {

bool IsTokenByte(char c) { return c >= 0x21 && c <= 0x7E && c != '&' && c != '?' && c != '#'; }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Reads the whole file into `buffer` (room for `capacity` bytes); the number
// of bytes read, or -1 with errno set. Stops when the buffer is full.
long ReadAll(int fd, char* buffer, std::size_t capacity) {
  std::size_t size = 0;
  while (size < capacity) {
    const ssize_t n = ::read(fd, buffer + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return static_cast<long>(size);
}

}  // namespace

std::shared_ptr<const AccessToken> ReadTokenFile(const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& reason) -> std::shared_ptr<const AccessToken> {
    if (error != nullptr) *error = "--auth-token-file " + path + ": " + reason;
    return nullptr;
  };
  // Non-blocking, so that a FIFO in its place cannot hold the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refuse(std::string("cannot open: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return refuse(std::string("cannot read: ") + std::strerror(err));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return refuse("not a regular file");
  }
  if ((info.st_mode & 077) != 0) {
    ::close(fd);
    return refuse("group or others may read or write it (mode " + ModeText(info.st_mode) +
                  "); allow its owner only, for instance with chmod 600");
  }
  // Room for the longest token, its line end and one byte more to tell
  // that a file is too long.
  char buffer[kMaxTokenBytes + 3];
  const long length = ReadAll(fd, buffer, sizeof buffer);
  const int readError = errno;
  ::close(fd);
  std::shared_ptr<const AccessToken> token;
  std::string reason;
  if (length < 0) {
    reason = std::string("cannot read: ") + std::strerror(readError);
  } else {
    std::string_view text(buffer, static_cast<std::size_t>(length));
    if (text.ends_with("\r\n")) {
      text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
      text.remove_suffix(1);
    }
    bool usable = true;
    for (const char c : text) usable = usable && IsTokenByte(c);
    if (text.empty()) {
      reason = "the file is empty";
    } else if (text.size() > kMaxTokenBytes) {
      reason = "longer than " + std::to_string(kMaxTokenBytes) + " bytes";
    } else if (!usable) {
      reason =
          "a token is one line of visible ASCII without blanks, \"&\", \"?\" or \"#\" "
          "(one line end at the end of the file is allowed)";
    } else {
      try {
        token = std::make_shared<const AccessToken>(text);
      } catch (const std::exception&) {
        reason = "out of memory";
      }
    }
  }
  ::explicit_bzero(buffer, sizeof buffer);
  if (!token) return refuse(reason);
  return token;
}

}  // namespace qs
