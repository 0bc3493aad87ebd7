/*
 * Tests ReadTokenFile on files written into a fresh temporary directory per test. One table of
 * contents must each give a token that matches the secret without its single line end. One table
 * of paths must each be refused with a message that names the file and the reason. The fixture
 * numbers every file it writes, so a test can create many, and it removes the directory
 * afterwards.
 */
#include "shell/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qs {
namespace {

// A temporary directory of its own, removed at the end.
class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qs-token-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created directory's
    // path. A failure stops the test before anything is written.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes `content` to a file of that mode and returns its path.
  std::string Write(const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/token" + std::to_string(++files_);
    // The stream is a temporary, so the content is flushed and closed before chmod sets the exact
    // mode.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

TEST_F(TokenFileTest, TheSecretIsTheContentLessOneLineEnd) {
  struct Case {
    std::string content;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"Zm9vYmFy+/=~-._!$%'()*,;:@[]^`{|}", "Zm9vYmFy+/=~-._!$%'()*,;:@[]^`{|}"},
      {std::string(kMaxTokenBytes, 'k'), std::string(kMaxTokenBytes, 'k')},
      {std::string(kMaxTokenBytes, 'k') + "\r\n", std::string(kMaxTokenBytes, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    std::string error;
    const auto token = ReadTokenFile(Write(c.content), &error);
    ASSERT_TRUE(token) << error;
    EXPECT_TRUE(token->Matches(c.secret));
    // Appending one byte must break the match, so the token accepts neither the raw content nor a
    // longer string.
    EXPECT_FALSE(token->Matches(c.content + "x"));
  }
}

TEST_F(TokenFileTest, RefusesFilesThatAreMissingLooseEmptyOrNotOneCleanLine) {
  struct Case {
    std::string what;
    std::string path;
    std::string reason;  // found in the message
  };
  // Made before the table. The reader opens without blocking, so this case reaches the
  // regular-file check instead of hanging.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"missing", dir_ + "/none", "cannot open: No such file or directory"},
      {"a directory", dir_, "not a regular file"},
      {"a FIFO", dir_ + "/fifo", "not a regular file"},
      {"group-readable", Write("s3cret", 0640), "(mode 0640)"},
      {"group-writable", Write("s3cret", 0620), "(mode 0620)"},
      {"other-readable", Write("s3cret", 0604), "(mode 0604)"},
      {"empty", Write(""), "empty"},
      {"only a line end", Write("\n"), "empty"},
      {"only CR LF", Write("\r\n"), "empty"},
      {"two line ends", Write("s3cret\n\n"), "one line"},
      {"a lone CR", Write("s3cret\r"), "one line"},
      {"a trailing blank", Write("s3cret \n"), "one line"},
      {"a leading blank", Write(" s3cret"), "one line"},
      {"a tab inside", Write("s3\tcret"), "one line"},
      {"two lines", Write("s3cret\nother\n"), "one line"},
      {"an ampersand", Write("s3&cret"), "\"&\""},
      {"a question mark", Write("s3?cret"), "\"?\""},
      {"a hash", Write("s3#cret"), "\"#\""},
      {"a byte over 0x7E", Write("s3\xB6\xD3"), "visible ASCII"},
      {"too long", Write(std::string(kMaxTokenBytes + 1, 'k')), "longer than 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(ReadTokenFile(c.path, &error));
    const std::string named = "--auth-token-file " + c.path + ": ";
    EXPECT_EQ(error.rfind(named, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Every written secret holds "s3". Searching only after the prefix keeps the path out of the
    // check, so a hit means the content leaked.
    EXPECT_EQ(error.find("s3", named.size()), std::string::npos) << error;  // never the content
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qs
