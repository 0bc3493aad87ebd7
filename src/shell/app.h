// The life of the server process, shared by headless mode and the window:
// start-up, serving, graceful shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/access_token.h"
#include "queue/disk_sync.h"
#include "queue/free_space.h"
#include "support/defaults.h"

namespace qs {

struct AppOptions {
  std::string runDirectory;                             // every path begins with it
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;  // request line + headers
  int idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;  // idle or trickling connections
  // Request threads of the queue port; 0: DefaultServerThreads(). The
  // descriptors kept for the server itself depend on it.
  unsigned threads = 0;
  // Connections served at once, and segment files the queue engine may keep
  // open. 0: derived by Open from the descriptor limit then in effect
  // (DefaultDescriptorShares), so raise the limit first.
  std::size_t maxConnections = 0;
  std::size_t maxOpenFiles = 0;
  FsyncPolicy fsync = FsyncPolicy::kEverySecond;  // when data reaches the disk
  bool logRequests = false;  // a log line for each request (its path)
  std::string admin;         // "ADDR:PORT" of the admin listener; empty: none
  std::string version;       // shown by the metrics
  // Read request bodies up to maxBodyBytes; a put with a body stores it.
  bool bodyData = false;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Leased gets: deliveries before a message moves to its dead-letter
  // queue (0: never), and unsettled leased messages per queue.
  uint32_t maxDeliveries = 0;
  std::size_t maxInFlight = 10000;
  uint64_t maxQueueMessages = 0;  // messages waiting per queue at most; 0: no cap
  // Puts are refused while the data's file system has less free space.
  MinFreeDisk minFreeDisk;
  // The secret every request must show; null: none (ServerOptions).
  std::shared_ptr<const AccessToken> accessToken;
};

class App {
 public:
  App();
  ~App();  // Shutdown() if still running.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up: settles the limits left 0 in `options`, makes data/ and conf/,
  // takes the data directory's exclusive lock, loads the saved state and
  // reconciles it with the segment files, starts the persistence thread.
  // Returns false with a one-line reason in *error (for instance another
  // process holds the directory); nothing has been written then.
  bool Open(const AppOptions& options, std::string* error);

  // The options in effect since Open, with the derived limits filled in.
  const AppOptions& Options() const;

  // The request threads the queue port runs: AppOptions::threads, or one
  // per hardware thread when that is 0. Cannot fail.
  unsigned ServerThreads() const;

  // Starts serving HTTP on bind:port (port 0 picks a free port). May be
  // called again after a failure; after a success it returns true at once.
  // Returns false with "address: reason" in *error.
  bool StartServer(const std::string& bind, uint16_t port, std::string* error);

  // The port actually listened on, 0 before a successful StartServer.
  uint16_t ListeningPort() const;

  // The admin listener's port, 0 when there is none.
  uint16_t AdminPort() const;

  // Queues and messages waiting in all of them right now (for the
  // window's status line); zeros before Open. Walks the queues: call it
  // about once a second, not per request.
  struct Counts {
    uint64_t queues = 0;
    uint64_t waiting = 0;
  };
  Counts QueueCounts() const;

  // Graceful stop, in this order: stops the server (stops accepting, lets
  // requests in flight finish, a bounded wait; an answer the engine sends
  // after that goes nowhere, harmlessly), stops the persistence thread,
  // which writes the state file one last time, then ends the engine and
  // releases the directory lock. Safe to call more than once.
  void Shutdown();

 private:
  // Starts the admin listener (the caller holds the life-cycle lock).
  bool StartAdmin(std::string* error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs
