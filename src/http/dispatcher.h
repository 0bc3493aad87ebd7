// The request dispatcher: from the URL path of one request to the text of
// its answer. The HTTP server only moves bytes; everything a request means is
// decided here, so it can be tested without a socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/queue_operations.h"
#include "support/clock.h"

namespace qs {

// Requests handled since the process started, this one included. Never
// reset; after 2147483647 it continues at -2147483648 (atomic arithmetic on
// signed integers wraps).
extern std::atomic<int32_t> RequestCounter;

// The date-time part of the echo line: "<y>年<m>月<d>日" followed by
// "<h>时<m>分<s>秒" when the second is not 0, else "<h>时<m>分" when the minute
// is not 0, else "<h>时" when the hour is not 0, else nothing (midnight).
// Numbers unpadded, the Chinese characters as GBK bytes. Cannot fail.
std::string FormatEchoDateTime(const LocalTime& t);

// The answer to a request without a known type: the local date-time at `now`,
// "|", the current value of RequestCounter as signed decimal, "|", and the
// path exactly as received. Cannot fail.
std::string EchoResponseAt(const LocalTime& now, std::string_view path);

// EchoResponseAt with the local clock read now.
std::string EchoResponse(std::string_view path);

// Handles one request: counts it, parses its path into parameters, and for a
// "type" of exactly "put", "get", "see" or "del" hands `reply` to
// Enqueue(name, data), Dequeue(name), QueueStatus(name) or
// DeleteQueue(name); a missing parameter is passed as the empty text. Any
// other or no type sends EchoResponse(path) at once. Never fails; safe to
// call from several threads at once as long as `ops` is.
//
// Two additions a client asks for explicitly: a put with a non-empty `body`
// (the server passes one only when bodies are enabled) stores the body
// through EnqueueBody instead of "data"; a get with "wait" of 0 to 60 (plain
// decimal digits) goes to DequeueWaiting. Any other "wait" is ignored.
// A put with "batch" of exactly "1" goes to EnqueueBatch with the body
// (empty when there is none, which EnqueueBatch refuses); any other "batch"
// is ignored.
// A get with a "count" member goes to DequeueBatch, with its count read by
// ParseViewCount (the empty count as -1), its lease and its wait.
// A "view" (a look without taking) goes to View with its "pos" and "count"
// read by ParseViewPosition and ParseViewCount.
void HandleRequest(std::string_view path, std::string_view body, QueueOperations& ops,
                   Reply reply);
void HandleRequest(std::string_view path, QueueOperations& ops, Reply reply);

// Handles a HEAD request, whose answer goes out as headers only: counts it
// like HandleRequest, and sends the echo line for a path without a queue
// type; for a "type" of "put", "get", "see", "del" or "view" no queue operation runs
// (a HEAD must not store, take or delete) and the empty text is sent. Never
// fails; safe to call from several threads at once.
void HandleHeadRequest(std::string_view path, Reply reply);

// The position of a "view": plain decimal digits (no sign, no leading
// zero, at most 19 of them); -1 for anything else. Cannot fail.
int64_t ParseViewPosition(std::string_view text);

// The "count" of a view: 1 to 1000 as plain decimal digits; 0 when absent
// (empty); -1 for anything else. Cannot fail.
int ParseViewCount(std::string_view text);

// The seconds of a "wait" value: 0 to 60 as plain decimal digits (at most
// two, no sign); -1 for anything else. Cannot fail.
int ParseWaitSeconds(std::string_view text);

// The longest lease or release delay in seconds (12 hours).
inline constexpr int kMaxLease = 43200;

// Whole seconds from `low` to `high` as plain decimal digits (no sign, at
// most five); -1 for anything else. Cannot fail.
int ParseSecondsIn(std::string_view text, int low, int high);

}  // namespace qs
