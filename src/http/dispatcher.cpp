/*
 * Routes queue-port requests. HandleRequest reads the "type" parameter from the path, parses the
 * numeric parameters with the Parse helpers and calls one QueueOperations method, handing it the
 * Reply; a missing or unknown type gets an echo line of local date and time, request count and
 * path. HandleHeadRequest counts the request the same way but runs no queue operation.
 * RequestCounter is shared by both entry points and every echo line, and uses relaxed atomics
 * because only its value is read.
 */
#include "http/dispatcher.h"

#include <charconv>
#include <utility>

#include "http/path_params.h"
#include "support/key_value_table.h"
#include "support/texts.h"

namespace qs {

std::atomic<int32_t> RequestCounter{0};

namespace {

void AppendNumber(std::string& out, int64_t value) {
  // 24 bytes hold any int64_t, which is at most 19 digits and a sign.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendNumberAndUnit(std::string& out, int value, std::string_view unit) {
  AppendNumber(out, value);
  out.append(unit);
}

}  // namespace

// Date fields always appear; time fields appear down to the last non-zero one: 9:00:00 gives the
// hour only, 0:00:05 gives hour, minute and second, and exact midnight gives the date alone.
std::string FormatEchoDateTime(const LocalTime& t) {
  std::string out;
  out.reserve(40);
  AppendNumberAndUnit(out, t.year, texts::kYear);
  AppendNumberAndUnit(out, t.month, texts::kMonth);
  AppendNumberAndUnit(out, t.day, texts::kDay);
  // The time is shortened from the right: trailing zero fields are left out.
  if (t.second != 0) {
    AppendNumberAndUnit(out, t.hour, texts::kHour);
    AppendNumberAndUnit(out, t.minute, texts::kMinute);
    AppendNumberAndUnit(out, t.second, texts::kSecond);
  } else if (t.minute != 0) {
    AppendNumberAndUnit(out, t.hour, texts::kHour);
    AppendNumberAndUnit(out, t.minute, texts::kMinute);
  } else if (t.hour != 0) {
    AppendNumberAndUnit(out, t.hour, texts::kHour);
  }
  return out;
}

std::string EchoResponseAt(const LocalTime& now, std::string_view path) {
  std::string out = FormatEchoDateTime(now);
  out.push_back('|');
  // Read after HandleRequest's increment, so the number includes this request, plus any others
  // other threads counted meanwhile.
  AppendNumber(out, RequestCounter.load(std::memory_order_relaxed));
  out.push_back('|');
  out.append(path);
  return out;
}

std::string EchoResponse(std::string_view path) {
  return EchoResponseAt(ReadLocalTime(), path);
}

// One or two digits with a value up to 60; anything else, absence included, gives -1: "07" gives
// 7, while "61" and "100" give -1.
int ParseWaitSeconds(std::string_view text) {
  if (text.empty() || text.size() > 2) return -1;
  int seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds <= 60 ? seconds : -1;
}

int ParseSecondsIn(std::string_view text, int low, int high) {
  // Five digits at most keep the sum inside int; leading zeros are allowed, and a value outside
  // [low, high] gives -1, as malformed text does.
  if (text.empty() || text.size() > 5) return -1;
  int seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= low && seconds <= high ? seconds : -1;
}

int64_t ParseViewPosition(std::string_view text) {
  // A leading zero is refused except in "0" itself; 19 digits can still exceed int64_t, which
  // from_chars reports as out of range, so "9999999999999999999" gives -1.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return -1;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  int64_t position = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), position);
  return ec == std::errc() && end == text.data() + text.size() ? position : -1;
}

int ParseViewCount(std::string_view text) {
  // Empty text gives 0, while "0" gives -1 through the leading-zero rule; above 1000, as in
  // "1001", it is -1.
  if (text.empty()) return 0;
  if (text.size() > 4 || text[0] == '0') return -1;
  int count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    count = count * 10 + (c - '0');
  }
  return count <= 1000 ? count : -1;
}

void HandleRequest(std::string_view path, std::string_view body, QueueOperations& ops,
                   Reply reply) {
  // Counted before dispatch, so every request, echoed or not, advances the number shown in echo
  // lines.
  RequestCounter.fetch_add(1, std::memory_order_relaxed);
  const PathParams params(path);
  const std::string type = params.ReadText("type");
  if (type == "put") {
    // Opt-in: only "batch=1" reads the body as many messages. Without a
    // body the batch is refused there, never stored as "data".
    if (params.ReadText("batch") == "1") {
      return ops.EnqueueBatch(params.ReadText("name"), body, std::move(reply));
    }
    // A non-empty body takes precedence, and any "data" parameter is then ignored.
    if (!body.empty()) return ops.EnqueueBody(params.ReadText("name"), body, std::move(reply));
    return ops.Enqueue(params.ReadText("name"), params.ReadText("data"), std::move(reply));
  }
  if (type == "get") {
    // -1 when absent or malformed; the calls below pass that as 0, except for the wait/no-wait
    // choice at the end.
    const int wait = ParseWaitSeconds(params.ReadText("wait"));
    if (params.Has("count")) {
      // Many at once: a count given but unusable is refused.
      const std::string count = params.ReadText("count");
      const std::string lease = params.ReadText("lease");
      // An empty "count=" is passed as -1, because ParseViewCount would read empty text as 0; an
      // absent or empty lease becomes 0.
      return ops.DequeueBatch(params.ReadText("name"), count.empty() ? -1 : ParseViewCount(count),
                              lease.empty() ? 0 : ParseSecondsIn(lease, 1, kMaxLease),
                              wait > 0 ? wait : 0, std::move(reply));
    }
    if (const std::string lease = params.ReadText("lease"); !lease.empty()) {
      // A lease out of range is answered as such, and nothing is taken.
      return ops.DequeueLeased(params.ReadText("name"), ParseSecondsIn(lease, 1, kMaxLease),
                               wait > 0 ? wait : 0, std::move(reply));
    }
    // An explicit wait, even "wait=0", goes to DequeueWaiting; a missing or invalid wait falls
    // through to a plain Dequeue.
    if (wait >= 0) return ops.DequeueWaiting(params.ReadText("name"), wait, std::move(reply));
    return ops.Dequeue(params.ReadText("name"), std::move(reply));
  }
  if (type == "see") return ops.QueueStatus(params.ReadText("name"), std::move(reply));
  if (type == "del") return ops.DeleteQueue(params.ReadText("name"), std::move(reply));
  if (type == "ack") {
    return ops.Acknowledge(params.ReadText("name"), params.ReadText("receipt"), std::move(reply));
  }
  if (type == "release") {
    const std::string delay = params.ReadText("delay");
    // Unlike a lease, a delay may be 0; empty means 0, and a value out of range gives -1.
    return ops.Release(params.ReadText("name"), params.ReadText("receipt"),
                       delay.empty() ? 0 : ParseSecondsIn(delay, 0, kMaxLease), std::move(reply));
  }
  if (type == "touch") {
    // The lease is required here: an empty one parses to -1.
    return ops.Touch(params.ReadText("name"), params.ReadText("receipt"),
                     ParseSecondsIn(params.ReadText("lease"), 1, kMaxLease), std::move(reply));
  }
  if (type == "view") {
    return ops.View(params.ReadText("name"), ParseViewPosition(params.ReadText("pos")),
                    ParseViewCount(params.ReadText("count")), std::move(reply));
  }
  // A missing or unknown type, including a path with no parameters at all, gets the echo line.
  reply.Send(EchoResponse(path));
}

void HandleRequest(std::string_view path, QueueOperations& ops, Reply reply) {
  // Without a body, a put takes its message from "data", unless batch=1 is given.
  HandleRequest(path, {}, ops, std::move(reply));
}

void HandleHeadRequest(std::string_view path, Reply reply) {
  RequestCounter.fetch_add(1, std::memory_order_relaxed);
  const PathParams params(path);
  const std::string type = params.ReadText("type");
  if (type == "put" || type == "get" || type == "see" || type == "del" || type == "view" ||
      type == "ack" || type == "release" || type == "touch") {
    // A known type is answered with an empty body, and no queue operation runs.
    return reply.Send(std::string());
  }
  reply.Send(EchoResponse(path));
}

}  // namespace qs
