// What the admin listener answers: Prometheus text metrics, the list of
// queues, and health, from the running server's parts. Plain functions of
// what they are given, so they are tested without sockets.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/admin_server.h"

namespace qs {

class HttpServer;
class QueueEngine;
class QueueIndex;
class StatePersister;

struct AdminSources {
  const QueueIndex* index = nullptr;
  const QueueEngine* engine = nullptr;
  const StatePersister* persister = nullptr;
  const HttpServer* server = nullptr;  // the queue port
  std::string runDirectory;
  std::string version;
  std::chrono::steady_clock::time_point started;
  std::function<bool()> serving;  // the queue port is listening
};

// GET /metrics, /queues?limit=N&after=NAME, /healthz; 404 for anything
// else. Cannot fail.
AdminResponse HandleAdmin(const AdminSources& sources, std::string_view target);

// The metrics in the text exposition format. No label carries a queue
// name, so the number of series does not grow with the queues.
std::string MetricsText(const AdminSources& sources);

// {"queues":[{"name","put","get","depth","bytes"},...],"next":NAME} in name
// order, at most `limit` (1 to 1000) after `after` (exclusive; "" from the
// start); "next" is the last name when more may follow, else "". Names are
// GBK bytes as stored.
std::string QueuesJson(const AdminSources& sources, std::size_t limit, std::string_view after);

}  // namespace qs
