// The life of the server process, shared by headless mode and the window:
// start-up, serving, graceful shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "queue/disk_sync.h"

namespace qs {

struct AppOptions {
  std::string runDirectory;                 // every path begins with it
  std::size_t maxHeaderBytes = 64 * 1024;   // request line + headers
  int idleTimeoutSeconds = 30;              // idle or trickling connections
  FsyncPolicy fsync = FsyncPolicy::kEverySecond;  // when data reaches the disk
};

class App {
 public:
  App();
  ~App();  // Shutdown() if still running.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up: makes data/ and conf/, takes the data directory's exclusive
  // lock, loads the saved state and reconciles it with the segment files,
  // starts the persistence thread. Returns false with a one-line reason in
  // *error (for instance another process holds the directory); nothing has
  // been written then.
  bool Open(const AppOptions& options, std::string* error);

  // Starts serving HTTP on bind:port (port 0 picks a free port). May be
  // called again after a failure; after a success it returns true at once.
  // Returns false with "address: reason" in *error.
  bool StartServer(const std::string& bind, uint16_t port, std::string* error);

  // The port actually listened on, 0 before a successful StartServer.
  uint16_t ListeningPort() const;

  // Graceful stop: stops accepting, lets requests in flight finish (bounded
  // wait), stops the persistence thread, writes the state file one last
  // time, releases the directory lock. Safe to call more than once.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs
