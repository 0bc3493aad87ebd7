#include "shell/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http/dispatcher.h"
#include "http/server.h"
#include "queue/engine.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/persistence.h"
#include "support/defaults.h"
#include "support/descriptor_limit.h"
#include "support/files.h"
#include "queue/queue_index.h"
#include "queue/state_file.h"

namespace qs {

struct App::Impl {
  std::mutex mutex;  // guards the life-cycle steps, not the serving path
  AppOptions options;
  QueueIndex index;
  std::unique_ptr<DiskSync> sync;
  std::shared_ptr<Journal> journal;
  std::unique_ptr<QueueEngine> engine;
  std::unique_ptr<StatePersister> persister;
  HttpServer server;
  int lockFd = -1;
  bool serving = false;
};

App::App() : impl_(std::make_unique<Impl>()) {}

App::~App() { Shutdown(); }

bool App::Open(const AppOptions& options, std::string* error) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  if (impl_->engine) return true;
  impl_->options = options;
  if (impl_->options.maxConnections == 0 || impl_->options.maxOpenFiles == 0) {
    const DescriptorShares shares =
        DefaultDescriptorShares(CurrentDescriptorLimit(), DefaultServerThreads());
    if (impl_->options.maxConnections == 0) impl_->options.maxConnections = shares.maxConnections;
    if (impl_->options.maxOpenFiles == 0) impl_->options.maxOpenFiles = shares.maxOpenFiles;
  }
  std::string& runDir = impl_->options.runDirectory;
  while (runDir.size() > 1 && runDir.back() == '/') runDir.pop_back();

  MakeDirectory(DataDirectory(runDir));
  // One process per data directory: two writers on the same segment files
  // would interleave lines and hand out positions twice.
  const std::string lockPath = DataLockPath(runDir);
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (error) *error = "cannot use " + DataDirectory(runDir) + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (error) {
      *error = err == EWOULDBLOCK
                   ? DataDirectory(runDir) + " is in use by another queueserver process"
                   : "cannot lock " + lockPath + ": " + std::strerror(err);
    }
    return false;
  }
  impl_->lockFd = fd;

  MakeDirectory(ConfDirectory(runDir) + "/");
  // The names data/ and conf/ (and the lock file in data/) must outlive a
  // power cut like everything kept under them.
  if (options.fsync != FsyncPolicy::kNo) {
    SyncDirectory(runDir);
    SyncDirectory(DataDirectory(runDir));
  }
  LoadStateFile(runDir, impl_->index);
  // What the state file does not show yet: gets answered and deletes made
  // after it was written.
  Journal::Replay(ConfDirectory(runDir), runDir, impl_->index);
  ReconcileWithSegments(runDir, impl_->index);
  impl_->sync = std::make_unique<DiskSync>(options.fsync);
  impl_->journal = std::make_shared<Journal>(ConfDirectory(runDir),
                                             /*syncOnRotate=*/options.fsync == FsyncPolicy::kAlways);
  if (!impl_->journal->Open()) {
    std::fprintf(stderr, "queueserver: cannot write a journal in %s: %s\n",
                 ConfDirectory(runDir).c_str(), std::strerror(errno));
  }
  impl_->persister = std::make_unique<StatePersister>(runDir, impl_->index, impl_->sync.get(),
                                                      impl_->journal.get());
  impl_->persister->Start();
  EngineOptions engineOptions;
  engineOptions.maxOpenFiles = impl_->options.maxOpenFiles;
  engineOptions.sync = impl_->sync.get();
  engineOptions.journal = impl_->journal;
  impl_->engine = std::make_unique<QueueEngine>(runDir, impl_->index, engineOptions);
  return true;
}

const AppOptions& App::Options() const { return impl_->options; }

bool App::StartServer(const std::string& bind, uint16_t port, std::string* error) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  if (impl_->serving) return true;
  if (!impl_->engine) {
    if (error) *error = "the data directory is not open";
    return false;
  }
  ServerOptions serverOptions;
  serverOptions.bind = bind;
  serverOptions.port = port;
  serverOptions.maxHeaderBytes = impl_->options.maxHeaderBytes;
  serverOptions.timeout = std::chrono::seconds(impl_->options.idleTimeoutSeconds);
  serverOptions.maxConnections = impl_->options.maxConnections;
  serverOptions.readBodies = impl_->options.bodyData;
  serverOptions.maxBodyBytes = impl_->options.maxBodyBytes;
  serverOptions.accessToken = impl_->options.accessToken;
  QueueEngine* engine = impl_->engine.get();
  impl_->serving = impl_->server.Start(
      serverOptions,
      [engine](const HttpRequest& request, Reply reply) {
        HandleRequest(request.path, request.body, *engine, std::move(reply));
      },
      error);
  return impl_->serving;
}

uint16_t App::ListeningPort() const {
  return impl_->serving ? impl_->server.Port() : 0;
}

void App::Shutdown() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Order matters: no request may change the table after its last write,
  // and nothing may touch the engine or the table after they are gone. An
  // operation the engine finishes on a thread of its own must be finished
  // (or dropped) before the persister's last write.
  impl_->server.Stop(std::chrono::seconds(5));
  impl_->serving = false;
  // Deferred queue work and waiting syncs finish before the last state
  // write.
  if (impl_->engine) impl_->engine->Shutdown();
  if (impl_->sync) impl_->sync->Stop();
  if (impl_->persister) {
    impl_->persister->Stop();
    impl_->persister.reset();
  }
  impl_->engine.reset();
  if (impl_->lockFd >= 0) {
    ::close(impl_->lockFd);
    impl_->lockFd = -1;
  }
}

}  // namespace qs
