// Program entry: reads the command line, opens the data directory and either
// serves headless until SIGINT or SIGTERM, or runs the window.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "http/admin_server.h"
#include "http/server.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "support/log.h"
#include "shell/service_notify.h"
#include "shell/token_file.h"
#include "support/defaults.h"
#include "support/descriptor_limit.h"
#ifdef QS_HAVE_WINDOW
#include "shell/window.h"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A refused start or a bad command line: one log line on stderr.
void PrintError(const std::string& message) { qs::Log(qs::LogLevel::kError, "queueserver: " + message); }

// The directory the data lives in, as an absolute path without a trailing
// "/": the one given on the command line, or the one holding the executable.
// Empty (with *error set) when it cannot be found.
std::string ResolveRunDirectory(const std::string& given, std::string* error) {
  std::error_code ec;
  std::filesystem::path dir;
  if (given.empty()) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      *error = "cannot find the program's own directory: " + ec.message();
      return {};
    }
    dir = exe.parent_path();
  } else {
    dir = std::filesystem::absolute(given, ec);
    if (ec) {
      *error = "cannot use the directory " + given + ": " + ec.message();
      return {};
    }
  }
  std::string text = dir.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

qs::AppOptions MakeAppOptions(const qs::CommandLine& line, const std::string& runDirectory,
                              std::shared_ptr<const qs::AccessToken> accessToken) {
  qs::AppOptions options;
  options.runDirectory = runDirectory;
  options.bodyData = line.bodyData;
  options.maxBodyBytes = line.maxBodyBytes;
  options.accessToken = std::move(accessToken);
  options.maxHeaderBytes = line.maxHeaderBytes;
  options.idleTimeoutSeconds = line.idleTimeoutSeconds;
  options.threads = line.threads;  // 0: one per hardware thread
  options.maxConnections = line.maxConnections;  // 0: derived by App::Open
  options.maxOpenFiles = line.maxOpenFiles;
  options.maxDeliveries = line.maxDeliveries;
  options.maxInFlight = line.maxInFlight;
  options.maxQueueMessages = line.maxQueueMessages;
  options.minFreeDisk = line.minFreeDisk;
  qs::ParseFsyncPolicy(line.fsync, &options.fsync);  // checked by the command line
  options.logRequests = line.logRequests;
  options.admin = line.admin;
  options.version = QS_VERSION;
  return options;
}

// Serves until SIGINT or SIGTERM, then shuts down gracefully.
int RunHeadless(const qs::CommandLine& line, const qs::AppOptions& options) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (int err = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); err != 0) {
    PrintError(std::string("cannot block signals: ") + std::strerror(err));
    return kExitFailure;
  }

  qs::App app;
  std::string error;
  if (!app.Open(options, &error)) {
    PrintError(error);
    return kExitFailure;
  }
  if (!app.StartServer(line.bind, line.port, &error)) {
    PrintError("cannot listen on " + error);
    app.Shutdown();
    return kExitFailure;
  }
  const std::string endpoint = qs::EndpointText(line.bind, app.ListeningPort());
  std::printf("queueserver listening on %s\n", endpoint.c_str());
  std::fflush(stdout);
  qs::Log(qs::LogLevel::kInfo, "listening on " + endpoint + " (data in " + options.runDirectory +
                                   ", fsync " + line.fsync + ")");
  if (app.AdminPort() != 0) {
    std::string address;
    uint16_t ignored = 0;
    qs::SplitHostPort(line.admin, &address, &ignored);
    const std::string admin = qs::EndpointText(address, app.AdminPort());
    std::printf("queueserver admin listening on %s\n", admin.c_str());
    std::fflush(stdout);
    qs::Log(qs::LogLevel::kInfo, "admin listening on " + admin);
  }
  qs::NotifyServiceReady(qs::EndpointText(line.bind, app.ListeningPort()));

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  qs::Log(qs::LogLevel::kInfo, std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  qs::NotifyServiceStopping();
  app.Shutdown();
  qs::Log(qs::LogLevel::kInfo, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const qs::CommandLine line = qs::ParseCommandLine(argc, argv);
  if (!line.error.empty()) {
    PrintError(line.error + " (see --help)");
    return kExitUsage;
  }
  // Before anything else opens descriptors or derives limits from them, so
  // that --help shows the limits a run would have.
  const uint64_t descriptorLimit = qs::RaiseDescriptorLimit();
  if (line.help) {
    const unsigned threads = line.threads != 0 ? line.threads : qs::DefaultServerThreads();
    std::fputs(qs::CommandLineUsage(descriptorLimit, threads).c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("queueserver %s\n", QS_VERSION);
    return 0;
  }
  qs::LogLevel level = qs::LogLevel::kInfo;
  qs::ParseLogLevel(line.logLevel, &level);  // checked by the command line
  qs::SetLogLevel(level);
  // A client that disconnects must never end the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  const std::string runDirectory = ResolveRunDirectory(line.dir, &error);
  if (runDirectory.empty()) {
    PrintError(error);
    return kExitFailure;
  }
  // Read before anything is written, so a bad file refuses the start
  // without a trace.
  std::shared_ptr<const qs::AccessToken> accessToken;
  if (!line.authTokenFile.empty()) {
    accessToken = qs::ReadTokenFile(line.authTokenFile, &error);
    if (!accessToken) {
      PrintError(error);
      return kExitFailure;
    }
  }
  const qs::AppOptions options = MakeAppOptions(line, runDirectory, std::move(accessToken));
  if (line.headless) return RunHeadless(line, options);

#ifdef QS_HAVE_WINDOW
  if (!qs::OpenWindowDisplay()) return kExitFailure;
  qs::App app;
  if (!app.Open(options, &error)) {
    PrintError(error);
    return kExitFailure;
  }
  return qs::RunWindow(app);
#else
  PrintError("this build has no window; use --headless");
  return kExitFailure;
#endif
}
