// Helpers shared by the queue engine's tests: a fresh run directory and a
// way to compare answers whose timestamp and handle numbers vary.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

namespace qs::testing {

// A fresh, empty run directory, removed with everything in it afterwards.
class TempRunDir {
 public:
  TempRunDir() {
    char pattern[] = "/tmp/qs-queue-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempRunDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The answer with its 13-digit "time" value replaced by T and every handle
// ("File", "File2") by H, so answers can be compared byte for byte.
inline std::string Normalized(const std::string& answer) {
  static const std::regex time(R"re("time":"\d{13}")re");
  static const std::regex handle(R"re("(File2?)":[1-9]\d*)re");
  std::string out = std::regex_replace(answer, time, R"("time":"T")");
  return std::regex_replace(out, handle, R"("$1":H)");
}

// Everything below `dir`, as sorted relative paths, for "nothing was
// created" checks.
inline std::string TreeListing(const std::string& dir) {
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    entries.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (auto& e : entries) out += e + "\n";
  return out;
}

}  // namespace qs::testing
