// What the admin listener answers: Prometheus text metrics, the list of
// queues, and health, from the running server's parts. Plain functions of
// what they are given, so they are tested without sockets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/admin_server.h"

namespace qs {

class History;
class HttpServer;
class QueueEngine;
class QueueOperations;
class QueueIndex;
class StatePersister;
class FreeSpaceGuard;

struct AdminSources {
  const QueueIndex* index = nullptr;
  const QueueEngine* engine = nullptr;
  const StatePersister* persister = nullptr;
  FreeSpaceGuard* freeSpace = nullptr;  // null: no guard, no metrics of it
  const HttpServer* server = nullptr;  // the queue port
  std::string runDirectory;
  std::string version;
  std::chrono::steady_clock::time_point started;
  std::function<bool()> serving;  // the queue port is listening
  // For the console: views and deletes (null: they answer 404), the
  // per-second history (null: 404), the --fsync mode's name.
  QueueOperations* operations = nullptr;
  const History* history = nullptr;
  std::string fsync;
};

// The console's own files (GET or HEAD of "/", "/console.js", ...): they
// hold no data, so they are served without the secret, and the page can ask
// for it. Nothing for any other request. Cannot fail.
std::optional<AdminResponse> ConsoleFileResponse(const AdminRequest& request);

// GET /metrics, /queues?limit=N&after=NAME, /healthz; for the console GET
// /overview, /history, /queue?name_hex=H, /view?name_hex=H&pos=P[&count=N]
// and POST /del?name_hex=H (with the X-Queue-Console header); 404 for
// anything else. Cannot fail.
AdminResponse HandleAdmin(const AdminSources& sources, const AdminRequest& request);
AdminResponse HandleAdmin(const AdminSources& sources, std::string_view target);

// The metrics in the text exposition format. No label carries a queue
// name, so the number of series does not grow with the queues.
std::string MetricsText(const AdminSources& sources);

// {"queues":[{"name","put","get","depth","bytes"},...],"next":NAME} in name
// order, at most `limit` (1 to 1000) after `after` (exclusive; "" from the
// start); "next" is the last name when more may follow, else "". Names are
// GBK bytes as stored.
// Only names that begin with `prefix` are listed when it is not empty.
std::string QueuesJson(const AdminSources& sources, std::size_t limit, std::string_view after,
                       std::string_view prefix = {});

// The bytes a text of hex digits (two per byte, either case) stands for;
// nothing when it is not such a text. Cannot fail.
std::optional<std::string> DecodeHex(std::string_view hex);

}  // namespace qs
