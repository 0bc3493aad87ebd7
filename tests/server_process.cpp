#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
// into the two files, with default signal handling and no blocked signals
// whatever the test process has set up, and with RLIMIT_NOFILE (soft and
// hard) set to `descriptorLimit` unless that is 0. Returns the process id,
// or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath,
            const std::string& errPath, rlim_t descriptorLimit) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed, since other threads of the
  // test process may have held locks (the allocator's) at the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ServerBinary()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigset_t none;
  sigemptyset(&none);
  const rlimit limit{descriptorLimit, descriptorLimit};

  // Opened (and the output truncated) before the child exists, so that once
  // Spawn returns no output of an earlier run can be mistaken for this one's.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto closeAll = [&] {
    for (const int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (in < 0 || out < 0 || err < 0) {
    closeAll();
    return -1;
  }

  const pid_t pid = ::fork();
  if (pid != 0) {
    closeAll();
    return pid < 0 ? -1 : pid;
  }
  // The copies stay open across exec; the originals close there.
  const auto placeAt = [](int fd, int target) {
    return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
  };
  if (placeAt(in, 0) < 0 || placeAt(out, 1) < 0 || placeAt(err, 2) < 0) ::_exit(127);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaultAction, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (descriptorLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
  ::execve(ServerBinary(), argv.data(), environ);
  ::_exit(127);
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
  pid_ = Spawn(args, outputDir_ + "/stdout", outputDir_ + "/stderr", descriptorLimit_);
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

uint16_t ServerProcess::AdminPort() const {
  const std::string marker = "admin listening on ";
  std::string out = Stdout();
  for (int i = 0; i < 100 && out.find('\n', out.find(marker)) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = Stdout();
  }
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return 0;
  const std::size_t end = out.find('\n', at);
  const std::string endpoint = out.substr(at + marker.size(), end - at - marker.size());
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

std::string ServerProcess::Stderr() const { return ReadFileText(outputDir_ + "/stderr"); }

ExitStatus RunServerToEnd(const std::vector<std::string>& args, std::string* out, std::string* err,
                          std::chrono::milliseconds timeout, rlim_t descriptorLimit) {
  const std::string outputDir = MakeTempDir();
  ExitStatus status;
  const pid_t pid = outputDir.empty() ? -1
                                      : Spawn(args, outputDir + "/stdout", outputDir + "/stderr",
                                              descriptorLimit);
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
