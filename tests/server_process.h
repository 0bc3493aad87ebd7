// Runs the real server program for black-box tests: headless, on loopback,
// on a port of its own choosing, over a data directory of the test's own.
// It can be stopped by signal, killed, and started again on the same
// directory to check what survives.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qs::test {

// How a process ended.
struct ExitStatus {
  bool exited = false;    // ended by exit(); `code` holds the status
  int code = -1;
  bool signaled = false;  // ended by a signal; `signal` holds it
  int signal = 0;
  bool timedOut = false;  // still running when the wait gave up
};

// The server program under test (its path comes from the build).
const char* ServerBinary();

class ServerProcess {
 public:
  // Uses `dir` as the data directory; with the empty text a fresh temporary
  // directory is made and removed again by the destructor.
  explicit ServerProcess(std::string dir = "");
  // Kills the server if it still runs and removes what the harness made.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program with --headless --bind 127.0.0.1 --port 0 --dir DIR
  // followed by `extraArgs` (a later flag overrides an earlier one, so
  // "--port", "N" picks a port). Returns true once the server has printed
  // its "listening on" line (within 10 s); false when it exited or stayed
  // silent (it is then killed, or Wait reports how it ended).
  bool Start(const std::vector<std::string>& extraArgs = {});

  // Every later Start runs the server with its limit of open descriptors
  // (RLIMIT_NOFILE) set to `limit`, soft and hard alike so that the server
  // cannot raise it; the limit is set in the child only, between fork and
  // exec. 0 (the initial setting) leaves the child the test process's
  // limits.
  void SetDescriptorLimit(rlim_t limit) { descriptorLimit_ = limit; }

  // The port from the "listening on" line; 0 before a successful Start.
  uint16_t Port() const { return port_; }
  // The admin port (--admin) from its "listening on" line, which follows
  // the queue port's (so it is waited for, up to 2 s); 0 without one.
  uint16_t AdminPort() const;
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // Sends a signal to the running server. False when none runs.
  bool Signal(int signal);

  // Waits up to `timeout` for the server to end and reports how it ended
  // (also when it had ended already, for instance during Start).
  ExitStatus Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // SIGTERM, then Wait.
  ExitStatus Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // SIGKILL, then Wait: a crash at an arbitrary moment.
  ExitStatus Kill();

  // What the server wrote to stdout and stderr in its latest run.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string dir_;
  bool ownsDir_ = false;
  std::string outputDir_;  // the captured stdout and stderr
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  rlim_t descriptorLimit_ = 0;  // for the child; 0: as the test process
  ExitStatus lastExit_;  // how the latest run ended, once it has
};

// Runs the program with exactly `args` to its end (for --help, bad flags,
// a refused start), killing it after `timeout`. `out` and `err` receive what
// it printed. A `descriptorLimit` other than 0 is set as the child's
// RLIMIT_NOFILE, as by ServerProcess::SetDescriptorLimit.
ExitStatus RunServerToEnd(const std::vector<std::string>& args, std::string* out, std::string* err,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                          rlim_t descriptorLimit = 0);

// A fresh empty directory under the temporary directory; empty on failure.
std::string MakeTempDir();

}  // namespace qs::test
