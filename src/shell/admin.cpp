/*
 * Answers the admin HTTP port: HandleAdmin splits the target into path and query and picks a
 * handler by path, each reading server state through AdminSources. MetricsText renders counters,
 * gauges and an fsync histogram in the Prometheus text format from the engine, server, queue index
 * and persister. QueuesJson pages through queue names in byte order with an after/next cursor,
 * while QueueJson, OverviewJson and the health check give single views. View and delete requests
 * go to the queue operations, their answer captured as text, and ConsoleFileResponse serves the
 * console's files from the table ConsoleFiles returns.
 */
#include "shell/admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "http/dispatcher.h"
#include "http/server.h"
#include "queue/disk_sync.h"
#include "queue/engine.h"
#include "queue/free_space.h"
#include "queue/layout.h"
#include "queue/persistence.h"
#include "queue/queue_index.h"
#include "queue/queue_operations.h"
#include "shell/console_files.h"
#include "shell/history.h"
#include "support/reply_capture.h"

namespace qs {
namespace {

// Bytes in a queue directory's segment files.
uint64_t SegmentBytes(const std::string& directory) {
  // A directory that cannot be opened counts as 0 bytes; names that do not parse as segment files
  // are ignored.
  uint64_t bytes = 0;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    int32_t segment = 0;
    if (!ParseSegmentFileName(entry->d_name, &segment)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a symbolic link describe itself, so it fails S_ISREG and adds
    // nothing; an entry that fails fstatat is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  ::closedir(dir);
  return bytes;
}

// Writes the "# HELP" and "# TYPE" lines that head each metric family.
void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  char number[40];
  // A whole value prints without decimals, any other with six: 3.0 gives " 3", 0.25 gives "
  // 0.250000".
  const int n = value == static_cast<double>(static_cast<int64_t>(value))
                    ? std::snprintf(number, sizeof number, " %lld\n", static_cast<long long>(value))
                    : std::snprintf(number, sizeof number, " %.6f\n", value);
  out.append(number, static_cast<std::size_t>(n));
}

// The value of `key` in a query string "a=1&b=2"; empty when absent.
std::string_view QueryValue(std::string_view query, std::string_view key) {
  // The first matching key wins, pairs without '=' are skipped and nothing is percent-decoded, so
  // a key with an empty value reads like an absent one. For "a=1&b=2" and key b: "a=1" does not
  // match, the text up to '&' is dropped, and "b=2" returns "2".
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

std::string MetricsText(const AdminSources& sources) {
  std::string out;
  out.reserve(4096);
  // Indexed by the numeric values of QueueEngine's Operation and Outcome: op 0 with outcome 0 is
  // labelled op="put",outcome="ok".
  static constexpr std::string_view kOps[] = {"put", "get", "see", "del"};
  static constexpr std::string_view kOutcomes[] = {"ok", "empty", "missing", "failed", "refused"};
  Metric(out, "queueserver_requests_total", "counter",
         "Queue requests answered, by operation and outcome.");
  // Every operation and outcome pair gets a sample, zeros included.
  for (int op = 0; op < QueueEngine::kOperations; ++op) {
    for (int outcome = 0; outcome < QueueEngine::kOutcomes; ++outcome) {
      const uint64_t n = sources.engine->Answered(static_cast<QueueEngine::Operation>(op),
                                                  static_cast<QueueEngine::Outcome>(outcome));
      std::string labels = "op=\"" + std::string(kOps[op]) + "\",outcome=\"" +
                           std::string(kOutcomes[outcome]) + "\"";
      Sample(out, "queueserver_requests_total", labels, static_cast<double>(n));
    }
  }
  Metric(out, "queueserver_connections_open", "gauge", "Connections open on the queue port.");
  Sample(out, "queueserver_connections_open", "",
         static_cast<double>(sources.server->OpenConnections()));

  const auto records = sources.index->All();
  int64_t waiting = 0;
  uint64_t bytes = 0;
  for (const auto& record : records) {
    const int64_t get = record->getPosition.load();
    // The two positions are separate loads; a negative difference counts as no messages waiting.
    waiting += std::max<int64_t>(0, record->putPosition.load() - get);
    // Every queue's directory is listed on each call.
    bytes += SegmentBytes(record->directory);
  }
  Metric(out, "queueserver_queues", "gauge", "Queues known to the server.");
  Sample(out, "queueserver_queues", "", static_cast<double>(records.size()));
  Metric(out, "queueserver_messages_waiting", "gauge", "Messages put and not yet taken, all queues.");
  Sample(out, "queueserver_messages_waiting", "", static_cast<double>(waiting));
  Metric(out, "queueserver_segment_bytes", "gauge", "Bytes in segment files, all queues.");
  Sample(out, "queueserver_segment_bytes", "", static_cast<double>(bytes));
  Metric(out, "queueserver_open_segment_files", "gauge", "Segment files open now.");
  Sample(out, "queueserver_open_segment_files", "",
         static_cast<double>(sources.engine->OpenFileCount()));
  Metric(out, "queueserver_open_segment_files_cap", "gauge", "Segment files that may be open.");
  Sample(out, "queueserver_open_segment_files_cap", "",
         static_cast<double>(sources.engine->OpenFileCap()));
  Metric(out, "queueserver_waiting_gets", "gauge", "Gets waiting for a message.");
  Sample(out, "queueserver_waiting_gets", "", static_cast<double>(sources.engine->WaiterCount()));

  Metric(out, "queueserver_messages_in_flight", "gauge",
         "Messages under a lease, not yet acknowledged, all queues.");
  Sample(out, "queueserver_messages_in_flight", "",
         static_cast<double>(sources.engine->InFlightCount()));
  const QueueEngine::DeliveryCounts deliveries = sources.engine->Deliveries();
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } deliveryCounters[] = {
      {"queueserver_messages_redelivered_total",
       "Messages handed out again after their lease ran out or they were released.",
       deliveries.redelivered},
      {"queueserver_leases_expired_total", "Leases that ran out before an acknowledgement.",
       deliveries.expired},
      {"queueserver_messages_acknowledged_total", "Leased messages acknowledged.",
       deliveries.acknowledged},
      {"queueserver_messages_dead_lettered_total",
       "Messages moved to a dead-letter queue after their most deliveries.",
       deliveries.deadLettered},
  };
  for (const auto& counter : deliveryCounters) {
    Metric(out, counter.name, "counter", counter.help);
    Sample(out, counter.name, "", static_cast<double>(counter.value));
  }

  // Without a free-space guard the four disk metrics are left out altogether.
  if (sources.freeSpace != nullptr) {
    const FreeSpaceGuard::Figures disk = sources.freeSpace->Snapshot();
    Metric(out, "queueserver_disk_free_bytes", "gauge",
           "Free bytes on the data's file system, as the free-disk guard sees them.");
    Sample(out, "queueserver_disk_free_bytes", "", static_cast<double>(disk.freeBytes));
    Metric(out, "queueserver_disk_free_threshold_bytes", "gauge",
           "Puts are refused below this many free bytes (0: never).");
    Sample(out, "queueserver_disk_free_threshold_bytes", "",
           static_cast<double>(disk.thresholdBytes));
    Metric(out, "queueserver_puts_refused_for_disk", "gauge",
           "1 while puts are refused for lack of free disk space.");
    Sample(out, "queueserver_puts_refused_for_disk", "", disk.refusing ? 1 : 0);
    Metric(out, "queueserver_puts_refused_for_disk_total", "counter",
           "Puts refused for lack of free disk space.");
    Sample(out, "queueserver_puts_refused_for_disk_total", "",
           static_cast<double>(disk.refusedPuts));
  }

  Metric(out, "queueserver_state_writes_total", "counter", "State-file writes tried.");
  Sample(out, "queueserver_state_writes_total", "", static_cast<double>(sources.persister->Writes()));
  Metric(out, "queueserver_state_write_failures_total", "counter", "State-file writes that failed.");
  Sample(out, "queueserver_state_write_failures_total", "",
         static_cast<double>(sources.persister->Failures()));
  Metric(out, "queueserver_state_write_seconds_total", "counter",
         "Time spent syncing and writing the state file.");
  Sample(out, "queueserver_state_write_seconds_total", "", sources.persister->WriteSeconds());

  const SyncLatencies syncs = SyncLatencySnapshot();
  Metric(out, "queueserver_fsync_seconds", "histogram", "Durations of fsync and fdatasync calls.");
  // Prometheus buckets are cumulative: per-bucket counts {2, 3, 1} print as 2, 5 and 6, the last
  // under le="+Inf" for the index past kSyncBuckets.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kSyncBucketCount; ++i) {
    cumulative += syncs.buckets[i];
    char le[32];
    if (i < std::size(kSyncBuckets)) {
      std::snprintf(le, sizeof le, "le=\"%g\"", kSyncBuckets[i]);
    } else {
      std::snprintf(le, sizeof le, "le=\"+Inf\"");
    }
    Sample(out, "queueserver_fsync_seconds_bucket", le, static_cast<double>(cumulative));
  }
  Sample(out, "queueserver_fsync_seconds_sum", "", syncs.sumSeconds);
  Sample(out, "queueserver_fsync_seconds_count", "", static_cast<double>(syncs.count));

  Metric(out, "queueserver_uptime_seconds", "gauge", "Seconds since the server started.");
  Sample(out, "queueserver_uptime_seconds", "",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - sources.started).count());
  Metric(out, "queueserver_build_info", "gauge", "The running version.");
  // An info gauge: its value is always 1 and the version travels in the label.
  Sample(out, "queueserver_build_info", "version=\"" + sources.version + "\"", 1);
  return out;
}

// Decodes two hex digits per byte, in either case: "4a" gives the byte 74. An odd length or a
// non-hex digit gives nullopt, while an empty input gives an empty string, not nullopt.
std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

namespace {

// A JSON writer that passes a queue name's GBK bytes through unchanged.
using NameWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteNoFlags>;

// A queue's "name", "put", "get" and "depth" members, as /queues and
// /queue both show them.
void WritePositions(NameWriter& writer, const QueueRecord& record, int64_t put, int64_t get) {
  writer.Key("name");
  writer.String(record.name.Text().data(),
                static_cast<rapidjson::SizeType>(record.name.Text().size()));
  writer.Key("put");
  writer.Int64(put);
  writer.Key("get");
  writer.Int64(get);
  writer.Key("depth");
  // depth never goes below 0.
  writer.Int64(std::max<int64_t>(0, put - get));
}

}  // namespace

std::string QueuesJson(const AdminSources& sources, std::size_t limit, std::string_view after,
                       std::string_view prefix) {
  auto records = sources.index->All();
  // Only the names after `after` (and with the prefix) count, and only the
  // first limit + 1 of them in order: a partial sort, so a page of 100,000
  // queues costs one pass, not a sort of them all.
  std::erase_if(records, [prefix, after](const auto& record) {
    const std::string_view name = record->name.Text();
    // !(after < name) drops every name at or before after in byte order; an empty after keeps
    // every nonempty name.
    return !(after < name) || (!prefix.empty() && !name.starts_with(prefix));
  });
  const auto byName = [](const auto& a, const auto& b) { return a->name.Text() < b->name.Text(); };
  // One more than limit is kept so the loop can tell whether any name follows the page.
  const std::size_t wanted = std::min(records.size(), limit + 1);
  std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(wanted),
                    records.end(), byName);
  records.resize(wanted);
  auto it = records.begin();
  rapidjson::StringBuffer buffer;
  NameWriter writer(buffer);
  writer.StartObject();
  writer.Key("queues");
  writer.StartArray();
  std::string last;
  std::size_t listed = 0;
  // Segment bytes are read only for the queues on the page, one directory listing each.
  for (; it != records.end() && listed < limit; ++it, ++listed) {
    const auto& record = *it;
    const int64_t get = record->getPosition.load();
    const int64_t put = record->putPosition.load();
    writer.StartObject();
    WritePositions(writer, *record, put, get);
    writer.Key("bytes");
    writer.Uint64(SegmentBytes(record->directory));
    // A queue that has used leases also tells how many of its messages
    // are under one; the others' entries stay as they were.
    if (record->leasesUsed.load()) {
      std::size_t inFlight = 0;
      {
        // LeasedCount is read under the queue's own lock; a null leases counts as 0.
        std::lock_guard<SpinThenWaitMutex> lock(record->mutex);
        if (record->leases) inFlight = record->leases->LeasedCount();
      }
      writer.Key("inflight");
      writer.Uint64(inFlight);
    }
    writer.EndObject();
    last = record->name.Text();
  }
  writer.EndArray();
  writer.Key("next");
  // next is the last listed name when names remain after the page, to be sent back as after; empty
  // means the last page. With limit 2 and names a, b, c, a and b are listed and next is "b"; with
  // only a and b, next is "".
  if (it == records.end()) last.clear();
  writer.String(last.data(), static_cast<rapidjson::SizeType>(last.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<AdminResponse> ConsoleFileResponse(const AdminRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  // The query string is cut off first, and paths must match exactly.
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  for (const ConsoleFile& file : ConsoleFiles()) {
    if (path == file.path) {
      // The file's bytes are copied into the response body.
      return AdminResponse{200, file.contentType,
                           std::string(reinterpret_cast<const char*>(file.bytes), file.size), true};
    }
  }
  return std::nullopt;
}

namespace {

AdminResponse Json(std::string body) {
  // GBK, since queue names are written as their raw bytes by NameWriter.
  return {200, "application/json; charset=GBK", std::move(body)};
}
AdminResponse Plain(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// The running server at a glance, for the console's overview.
std::string OverviewJson(const AdminSources& sources) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("version");
  writer.String(sources.version.c_str());
  writer.Key("uptime");
  writer.Double(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sources.started).count());
  writer.Key("fsync");
  writer.String(sources.fsync.c_str());
  writer.Key("serving");
  // With no serving callback the server counts as serving.
  writer.Bool(!sources.serving || sources.serving());
  writer.Key("connections");
  writer.Uint64(sources.server->OpenConnections());
  writer.Key("openFiles");
  writer.Uint64(sources.engine->OpenFileCount());
  writer.Key("openFilesCap");
  writer.Uint64(sources.engine->OpenFileCap());
  writer.Key("waitingGets");
  writer.Uint64(sources.engine->WaiterCount());
  struct statvfs disk;
  const bool known = ::statvfs(DataDirectory(sources.runDirectory).c_str(), &disk) == 0;
  writer.Key("diskFree");
  // f_bavail counts the blocks free to unprivileged users, scaled by the fragment size; both
  // figures are 0 when statvfs fails.
  writer.Uint64(known ? static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize : 0);
  writer.Key("diskTotal");
  writer.Uint64(known ? static_cast<uint64_t>(disk.f_blocks) * disk.f_frsize : 0);
  writer.Key("stateFile");
  writer.StartObject();
  writer.Key("healthy");
  writer.Bool(!sources.persister->Failing());
  writer.Key("writes");
  writer.Uint64(sources.persister->Writes());
  writer.Key("failures");
  writer.Uint64(sources.persister->Failures());
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// One queue's positions and segment files, or "" when there is no such
// queue.
std::string QueueJson(const AdminSources& sources, std::string_view name) {
  // An empty string marks an unknown queue; the JSON for a found one is never empty, so the caller
  // maps "" to 404.
  const std::shared_ptr<QueueRecord> record = sources.index->Find(name);
  if (!record) return {};
  const int64_t get = record->getPosition.load();
  const int64_t put = record->putPosition.load();
  std::vector<std::pair<int32_t, uint64_t>> segments;
  if (DIR* dir = ::opendir(record->directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      int32_t segment = 0;
      struct stat st;
      if (ParseSegmentFileName(entry->d_name, &segment) &&
          ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        segments.emplace_back(segment, static_cast<uint64_t>(st.st_size));
      }
    }
    ::closedir(dir);
  }
  // Pairs sort by segment index first, so segments list in index order whatever order readdir
  // gave.
  std::sort(segments.begin(), segments.end());
  rapidjson::StringBuffer buffer;
  NameWriter writer(buffer);
  writer.StartObject();
  WritePositions(writer, *record, put, get);
  uint64_t bytes = 0;
  writer.Key("segments");
  writer.StartArray();
  for (const auto& [segment, size] : segments) {
    bytes += size;
    writer.StartObject();
    writer.Key("index");
    writer.Int(segment);
    writer.Key("bytes");
    writer.Uint64(size);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("bytes");
  writer.Uint64(bytes);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

AdminResponse HandleAdmin(const AdminSources& sources, std::string_view target) {
  // Answered as a GET with empty other fields, so a delete through this form gets 405.
  return HandleAdmin(sources, AdminRequest{"GET", target, {}, {}});
}

AdminResponse HandleAdmin(const AdminSources& sources, const AdminRequest& request) {
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // A target without '?' gives an empty query, in which every QueryValue is empty.
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(sources)};
  }
  if (path == "/queues") {
    std::size_t limit = 100;
    const std::string_view limitText = QueryValue(query, "limit");
    if (!limitText.empty()) {
      // from_chars must use every character and give 1 to 1000: "0", "1001", "10x" and "-5" all
      // get 400.
      auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), limit);
      if (ec != std::errc() || end != limitText.data() + limitText.size() || limit < 1 ||
          limit > 1000) {
        return {400, "text/plain; charset=utf-8", "limit must be a number from 1 to 1000\n"};
      }
    }
    // The _hex forms carry any bytes (a browser cannot put GBK bytes in a
    // URL as they are); a bad one lists nothing rather than everything.
    std::string after(QueryValue(query, "after"));
    std::string prefix(QueryValue(query, "prefix"));
    // A non-empty _hex value replaces the plain after or prefix given beside it.
    for (auto [key, value] : {std::pair{"after_hex", &after}, std::pair{"prefix_hex", &prefix}}) {
      const std::string_view hex = QueryValue(query, key);
      if (hex.empty()) continue;
      const std::optional<std::string> bytes = DecodeHex(hex);
      if (!bytes) return Plain(400, std::string(key) + " must be hex digits, two per byte\n");
      *value = *bytes;
    }
    return Json(QueuesJson(sources, limit, after, prefix));
  }
  if (path == "/overview") return Json(OverviewJson(sources));
  if (path == "/history" && sources.history != nullptr) return Json(sources.history->Json());
  if ((path == "/queue" || path == "/view" || path == "/del") && sources.operations != nullptr) {
    // An absent name_hex decodes to an empty name and is refused like a malformed one.
    const std::optional<std::string> name = DecodeHex(QueryValue(query, "name_hex"));
    if (!name || name->empty()) return Plain(400, "name_hex must name a queue in hex digits\n");
    if (path == "/queue") {
      std::string body = QueueJson(sources, *name);
      if (body.empty()) return Plain(404, "no such queue\n");
      return Json(std::move(body));
    }
    if (path == "/view") {
      const std::string_view pos = QueryValue(query, "pos");
      const std::string_view count = QueryValue(query, "count");
      // AnswerOf captures what the operation sends to the reply and returns it as the body.
      return Json(AnswerOf([&](Reply reply) {
        sources.operations->View(*name, ParseViewPosition(pos), ParseViewCount(count),
                                 std::move(reply));
      }));
    }
    // A delete changes data: never from a GET (a link or an image could
    // make one), and only with the console's header (a form of another
    // site cannot add it).
    if (request.method != "POST") return Plain(405, "use POST\n");
    if (request.consoleHeader.empty()) return Plain(403, "the X-Queue-Console header is missing\n");
    return Json(AnswerOf(
        [&](Reply reply) { sources.operations->DeleteQueue(*name, std::move(reply)); }));
  }
  if (path == "/healthz") {
    // A serving callback that says false gives 503 before the state file is looked at.
    if (sources.serving && !sources.serving()) {
      return {503, "text/plain; charset=utf-8", "not serving: the queue port is not listening\n"};
    }
    if (sources.persister->Failing()) {
      return {503, "text/plain; charset=utf-8",
              "the state file cannot be written (see the log)\n"};
    }
    return {200, "text/plain; charset=utf-8", "ok\n"};
  }
  // Unknown paths end here, as do /history and the queue paths when their source is null.
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace qs
