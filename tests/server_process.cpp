#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{10};

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ExitStatus DecodeStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Starts the program with `args`, stdin from /dev/null and stdout/stderr
// into the two files. Returns the process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath,
            const std::string& errPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ServerBinary()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child gets default signal handling and no blocked signals, whatever
  // the test process has set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int err = posix_spawn(&pid, ServerBinary(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return err == 0 ? pid : -1;
}

// Waits for `pid` until the deadline; the exit status, or timedOut.
ExitStatus WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return DecodeStatus(status);
    if (done < 0) return ExitStatus{};  // not our child any more
    if (Clock::now() >= deadline) {
      ExitStatus result;
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

const char* ServerBinary() { return QS_BINARY; }

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qs-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

ServerProcess::ServerProcess(std::string dir) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    dir_ = MakeTempDir();
    ownsDir_ = true;
  }
  outputDir_ = MakeTempDir();
}

ServerProcess::~ServerProcess() {
  if (Running()) Kill();
  std::error_code ignored;
  if (ownsDir_ && !dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  if (!outputDir_.empty()) std::filesystem::remove_all(outputDir_, ignored);
}

bool ServerProcess::Start(const std::vector<std::string>& extraArgs) {
  if (Running() || dir_.empty() || outputDir_.empty()) return false;
  std::vector<std::string> args = {"--headless", "--bind", "127.0.0.1", "--port", "0",
                                   "--dir", dir_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  port_ = 0;
  lastExit_ = ExitStatus{};
  pid_ = Spawn(args, outputDir_ + "/stdout", outputDir_ + "/stderr");
  if (pid_ < 0) return false;

  const std::string marker = "listening on ";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string out = Stdout();
    const std::size_t at = out.find(marker);
    const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) {
      const std::string line = out.substr(at + marker.size(), end - at - marker.size());
      port_ = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
      return port_ != 0;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exited before listening; keep the status for Wait.
      pid_ = -1;
      lastExit_ = DecodeStatus(status);
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  Kill();
  return false;
}

bool ServerProcess::Signal(int signal) {
  return Running() && ::kill(pid_, signal) == 0;
}

ExitStatus ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (!Running()) return lastExit_;
  ExitStatus status = WaitUntil(pid_, Clock::now() + timeout);
  if (!status.timedOut) {
    pid_ = -1;
    port_ = 0;
    lastExit_ = status;
  }
  return status;
}

ExitStatus ServerProcess::Terminate(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

ExitStatus ServerProcess::Kill() {
  Signal(SIGKILL);
  return Wait(std::chrono::seconds(10));
}

std::string ServerProcess::Stdout() const { return ReadFileText(outputDir_ + "/stdout"); }

std::string ServerProcess::Stderr() const { return ReadFileText(outputDir_ + "/stderr"); }

ExitStatus RunServerToEnd(const std::vector<std::string>& args, std::string* out,
                          std::string* err, std::chrono::milliseconds timeout) {
  const std::string outputDir = MakeTempDir();
  ExitStatus status;
  const pid_t pid = outputDir.empty()
                        ? -1
                        : Spawn(args, outputDir + "/stdout", outputDir + "/stderr");
  if (pid > 0) {
    status = WaitUntil(pid, Clock::now() + timeout);
    if (status.timedOut) {
      ::kill(pid, SIGKILL);
      WaitUntil(pid, Clock::now() + std::chrono::seconds(10));
    }
  }
  if (out != nullptr) *out = ReadFileText(outputDir + "/stdout");
  if (err != nullptr) *err = ReadFileText(outputDir + "/stderr");
  std::error_code ignored;
  if (!outputDir.empty()) std::filesystem::remove_all(outputDir, ignored);
  return status;
}

}  // namespace qs::test
