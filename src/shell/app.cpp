#include "shell/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>
#include <mutex>

#include "http/dispatcher.h"
#include "http/admin_server.h"
#include "http/server.h"
#include "queue/engine.h"
#include "shell/admin.h"
#include "shell/history.h"
#include "queue/journal.h"
#include "queue/layout.h"
#include "queue/persistence.h"
#include "support/defaults.h"
#include "support/descriptor_limit.h"
#include "support/files.h"
#include "support/log.h"
#include "queue/queue_index.h"
#include "queue/state_file.h"

namespace qs {

struct App::Impl {
  std::mutex mutex;  // guards the life-cycle steps, not the serving path
  AppOptions options;
  QueueIndex index;
  std::unique_ptr<DiskSync> sync;
  std::unique_ptr<FreeSpaceGuard> freeSpace;
  std::shared_ptr<Journal> journal;
  std::unique_ptr<QueueEngine> engine;
  std::unique_ptr<StatePersister> persister;
  AdminServer admin;
  std::unique_ptr<History> history;  // with --admin: the console's charts
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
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
    const DescriptorShares shares = DefaultDescriptorShares(
        DescriptorsLeftFor(CurrentDescriptorLimit(), options.admin.empty() ? 0 : kAdminDescriptors),
        ServerThreads());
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
  RemoveLeftoversOfDeletes(runDir);
  LoadStateFile(runDir, impl_->index);
  // What the state file does not show yet: gets answered and deletes made
  // after it was written.
  Journal::Replay(ConfDirectory(runDir), runDir, impl_->index);
  ReconcileWithSegments(runDir, impl_->index);
  impl_->sync = std::make_unique<DiskSync>(options.fsync);
  impl_->journal = std::make_shared<Journal>(
      ConfDirectory(runDir), options.fsync == FsyncPolicy::kAlways ? Journal::SyncOnRotate::kAlways
                             : options.fsync == FsyncPolicy::kEverySecond
                                 ? Journal::SyncOnRotate::kDeletes
                                 : Journal::SyncOnRotate::kNever);
  if (!impl_->journal->Open()) {
    Log(LogLevel::kError, "cannot write a journal in " + ConfDirectory(runDir) + ": " +
                              std::strerror(errno) + " (a crash may then hand out taken messages again)");
  }
  SettleAnswersOfLostLines(impl_->index, impl_->journal.get());
  impl_->persister = std::make_unique<StatePersister>(runDir, impl_->index, impl_->sync.get(),
                                                      impl_->journal.get());
  impl_->persister->Start();
  EngineOptions engineOptions;
  engineOptions.maxOpenFiles = impl_->options.maxOpenFiles;
  engineOptions.maxDeliveries = impl_->options.maxDeliveries;
  engineOptions.maxInFlight = impl_->options.maxInFlight;
  engineOptions.maxQueueMessages = impl_->options.maxQueueMessages;
  impl_->freeSpace =
      std::make_unique<FreeSpaceGuard>(DataDirectory(runDir), impl_->options.minFreeDisk);
  engineOptions.freeSpace = impl_->freeSpace.get();
  engineOptions.sync = impl_->sync.get();
  engineOptions.journal = impl_->journal;
  impl_->engine = std::make_unique<QueueEngine>(runDir, impl_->index, engineOptions);
  return true;
}

const AppOptions& App::Options() const { return impl_->options; }

unsigned App::ServerThreads() const {
  return impl_->options.threads != 0 ? impl_->options.threads : DefaultServerThreads();
}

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
  serverOptions.threads = static_cast<int>(ServerThreads());
  serverOptions.readBodies = impl_->options.bodyData;
  serverOptions.maxBodyBytes = impl_->options.maxBodyBytes;
  serverOptions.accessToken = impl_->options.accessToken;
  QueueEngine* engine = impl_->engine.get();
  impl_->serving = impl_->server.Start(
      serverOptions,
      [engine, logRequests = impl_->options.logRequests](const HttpRequest& request,
                                                           Reply reply) {
        if (logRequests) Log(LogLevel::kInfo, "request " + std::string(request.path));
        if (request.head) return HandleHeadRequest(request.path, std::move(reply));
        HandleRequest(request.path, request.body, *engine, std::move(reply));
      },
      error);
  if (impl_->serving && !impl_->options.admin.empty() && !StartAdmin(error)) {
    impl_->server.Stop(std::chrono::milliseconds(0));
    impl_->serving = false;
  }
  return impl_->serving;
}

bool App::StartAdmin(std::string* error) {
  std::string address;
  uint16_t port = 0;
  if (!SplitHostPort(impl_->options.admin, &address, &port)) {
    if (error) *error = impl_->options.admin + ": the admin address must be ADDR:PORT";
    return false;
  }
  // The console's per-second history, read from counters the server keeps
  // anyway. Room for more series: each is a name and a reader.
  QueueIndex* index = &impl_->index;
  QueueEngine* engine = impl_->engine.get();
  impl_->history = std::make_unique<History>(std::vector<History::Series>{
      {"put", true, [engine] { return engine->Answered(QueueEngine::kPut, QueueEngine::kOk); }},
      {"get", true, [engine] { return engine->Answered(QueueEngine::kGet, QueueEngine::kOk); }},
      {"waiting", false,
       [index] {
         uint64_t waiting = 0;
         for (const auto& record : index->All()) {
           const int64_t get = record->getPosition.load();
           waiting += static_cast<uint64_t>(std::max<int64_t>(0, record->putPosition.load() - get));
         }
         return waiting;
       }},
      {"queues", false, [index] { return static_cast<uint64_t>(index->Size()); }},
      {"requests", true,
       [] { return static_cast<uint64_t>(static_cast<uint32_t>(RequestCounter.load())); }},
      {"acknowledged", true, [engine] { return engine->Deliveries().acknowledged; }},
      {"redelivered", true, [engine] { return engine->Deliveries().redelivered; }},
      {"in flight", false, [engine] { return static_cast<uint64_t>(engine->InFlightCount()); }},
  });
  impl_->history->Start();
  AdminSources sources;
  sources.operations = engine;
  sources.history = impl_->history.get();
  sources.fsync = std::string(FsyncPolicyName(impl_->options.fsync));
  sources.index = &impl_->index;
  sources.engine = impl_->engine.get();
  sources.persister = impl_->persister.get();
  sources.freeSpace = impl_->freeSpace.get();
  sources.server = &impl_->server;
  sources.runDirectory = impl_->options.runDirectory;
  sources.version = impl_->options.version;
  sources.started = impl_->started;
  sources.serving = [server = &impl_->server] { return server->Port() != 0; };
  return impl_->admin.Start(
      address, port,
      [sources = std::move(sources), token = impl_->options.accessToken](
          const AdminRequest& request) {
        // The console's page, style and scripts hold no data: served to
        // anyone, so that the page can ask for the secret.
        if (std::optional<AdminResponse> file = ConsoleFileResponse(request)) return *file;
        // Whether a secret is needed and whether the one shown is right, as
        // an answer rather than a 401: the page asks it before anything
        // else, and a wrong secret typed in is a message, not an error.
        if (request.target.substr(0, request.target.find('?')) == "/session") {
          const bool accepted = !token || token->MatchesAuthorization(request.authorization);
          return AdminResponse{200, "application/json",
                               std::string("{\"tokenRequired\":") + (token ? "true" : "false") +
                                   ",\"accepted\":" + (accepted ? "true" : "false") + "}"};
        }
        // The secret guards the admin listener too, by one rule for every
        // endpoint: the Bearer header, or an auth= parameter of the query.
        // The path is not searched (unlike the queue port's, it is no list
        // of pairs), and other parameters are read past the auth one.
        if (token && !token->MatchesAuthorization(request.authorization) &&
            !token->MatchesQuery(AccessToken::TargetQuery(request.target))) {
          return AdminResponse{401, "text/plain; charset=utf-8", ""};
        }
        return HandleAdmin(sources, request);
      },
      error);
}

uint16_t App::AdminPort() const { return impl_->admin.Port(); }

App::Counts App::QueueCounts() const {
  Counts counts;
  for (const auto& record : impl_->index.All()) {
    ++counts.queues;
    const int64_t get = record->getPosition.load();
    counts.waiting += static_cast<uint64_t>(std::max<int64_t>(0, record->putPosition.load() - get));
  }
  return counts;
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
  // Waiting gets get the empty answer at once, so they do not hold up the
  // stop; gets that come now answer without waiting.
  if (impl_->engine) impl_->engine->ReleaseWaiters();
  impl_->admin.Stop();
  if (impl_->history) impl_->history->Stop();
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
