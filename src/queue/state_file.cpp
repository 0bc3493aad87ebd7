#include "queue/state_file.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include "queue/layout.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/json_output.h"
#include "support/texts.h"

namespace qs {
namespace {

using rapidjson::Value;

// The key of the bounds: "预留位置" in GBK.
constexpr std::string_view kReservedKey = "\xD4\xA4\xC1\xF4\xCE\xBB\xD6\xC3";

int64_t PositionOf(const Value& v) {
  int64_t p = 0;
  if (v.IsInt64()) {
    p = v.GetInt64();
  } else if (v.IsUint64()) {
    p = INT64_MAX;
  } else if (v.IsDouble()) {
    p = TruncateToInt64(v.GetDouble());
  }
  return p < 0 ? 0 : p;
}

// Calls fn(name, value) for every number below `object`, the names joined
// with "." from the keys on the way.
template <typename Fn>
void ForEachNumber(const Value& object, std::string& prefix, int depth, Fn&& fn) {
  if (depth > 128) return;  // deeper than any usable name nests
  for (const auto& member : object.GetObject()) {
    const size_t kept = prefix.size();
    if (!prefix.empty()) prefix += '.';
    prefix.append(member.name.GetString(), member.name.GetStringLength());
    if (member.value.IsObject()) {
      ForEachNumber(member.value, prefix, depth + 1, fn);
    } else if (member.value.IsNumber()) {
      fn(prefix, member.value);
    }
    prefix.resize(kept);
  }
}

// The dot-separated parts of a name ("." in trail position separates
// nothing).
std::vector<std::string_view> PartsOf(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  ForEachDottedPrefix(name, [&](std::string_view prefix) {
    parts.push_back(name.substr(start, prefix.size() - start));
    start = prefix.size() + 1;
  });
  parts.push_back(name.substr(start));
  return parts;
}

// Writes one top-level kind: the queues sorted so that names sharing a
// dotted prefix stand together, each prefix opened as an object once.
using SortedQueues = std::vector<std::pair<std::vector<std::string_view>, const SavedQueue*>>;

void WriteKind(RawJsonWriter& writer, std::string_view kind, const SortedQueues& sorted,
               int64_t SavedQueue::*position) {
  writer.Key(kind.data(), static_cast<rapidjson::SizeType>(kind.size()));
  writer.StartObject();
  std::vector<std::string_view> open;  // the objects entered, outermost first
  for (const auto& [parts, queue] : sorted) {
    size_t common = 0;
    while (common < open.size() && common + 1 < parts.size() && open[common] == parts[common]) {
      ++common;
    }
    while (open.size() > common) {
      writer.EndObject();
      open.pop_back();
    }
    for (size_t i = common; i + 1 < parts.size(); ++i) {
      writer.Key(parts[i].data(), static_cast<rapidjson::SizeType>(parts[i].size()));
      writer.StartObject();
      open.push_back(parts[i]);
    }
    writer.Key(parts.back().data(), static_cast<rapidjson::SizeType>(parts.back().size()));
    writer.Int64(queue->*position);
  }
  while (!open.empty()) {
    writer.EndObject();
    open.pop_back();
  }
  writer.EndObject();
}

}  // namespace

bool ParseStateText(std::string_view text, std::vector<SavedQueue>* queues) {
  queues->clear();
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  rapidjson::Document doc;
  // Trailing text after the object makes the file unusable, like any other
  // malformed text.
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  std::unordered_map<std::string, size_t> byName;
  auto entry = [&](const std::string& name) -> SavedQueue& {
    auto [it, inserted] = byName.try_emplace(name, queues->size());
    if (inserted) queues->push_back(SavedQueue{name, 0, 0});
    return (*queues)[it->second];
  };
  for (StateKind kind : {StateKind::kPutPosition, StateKind::kGetPosition}) {
    const std::string_view key = StateKindName(kind);
    auto member = doc.FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
    if (member == doc.MemberEnd() || !member->value.IsObject()) continue;
    std::string prefix;
    ForEachNumber(member->value, prefix, 0, [&](const std::string& name, const Value& v) {
      SavedQueue& queue = entry(name);
      (kind == StateKind::kPutPosition ? queue.put : queue.get) = PositionOf(v);
    });
  }
  // A bound counts only for a queue the positions name.
  auto member =
      doc.FindMember(Value(rapidjson::StringRef(kReservedKey.data(), kReservedKey.size())));
  if (member != doc.MemberEnd() && member->value.IsObject()) {
    std::string prefix;
    ForEachNumber(member->value, prefix, 0, [&](const std::string& name, const Value& v) {
      auto it = byName.find(name);
      if (it != byName.end()) (*queues)[it->second].reserved = PositionOf(v);
    });
  }
  return true;
}

std::string StateText(std::vector<SavedQueue> queues) {
  SortedQueues sorted;
  sorted.reserve(queues.size());
  for (const SavedQueue& queue : queues) sorted.emplace_back(PartsOf(queue.name), &queue);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  text.reserve(64 + queues.size() * 48);
  StringOutput output{&text};
  RawJsonWriter writer(output);
  writer.StartObject();
  if (!queues.empty()) {
    WriteKind(writer, StateKindName(StateKind::kPutPosition), sorted, &SavedQueue::put);
    WriteKind(writer, StateKindName(StateKind::kGetPosition), sorted, &SavedQueue::get);
    SortedQueues bounded;
    for (const auto& entry : sorted) {
      if (entry.second->reserved > entry.second->put) bounded.push_back(entry);
    }
    if (!bounded.empty()) WriteKind(writer, kReservedKey, bounded, &SavedQueue::reserved);
  }
  writer.EndObject();
  return text;
}

std::size_t LoadStateFile(const std::string& runDir, QueueIndex& index) {
  const std::string path = StateFilePath(runDir);
  const std::string legacy = LegacyStateFilePath(runDir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && ::lstat(legacy.c_str(), &st) == 0) {
    ::rename(legacy.c_str(), path.c_str());
  }
  std::vector<SavedQueue> saved;
  if (!ParseStateText(ReadWholeFile(path), &saved)) return 0;
  std::size_t loaded = 0;
  for (const SavedQueue& queue : saved) {
    const std::optional<QueueName> name = QueueName::Check(queue.name);
    if (!name) continue;
    bool created = false;
    auto record = index.FindOrCreate(*name, runDir, queue.put, queue.get, &created);
    if (!created) continue;
    if (queue.reserved > queue.put) record->reserved.store(queue.reserved);
    ++loaded;
  }
  return loaded;
}

std::string StateTextOf(const QueueIndex& index, bool withBounds) {
  std::vector<SavedQueue> queues;
  const auto records = index.All();
  queues.reserve(records.size());
  for (const auto& record : records) {
    // The get position first: both only grow, so the file never claims
    // more taken than put.
    int64_t get = record->getPosition.load();
    // A message whose answer is not out yet is saved as not taken.
    if (const int64_t inFlight = record->lowestInFlight.load(); inFlight >= 0 && inFlight < get) {
      get = inFlight;
    }
    const int64_t put = record->putPosition.load();
    const int64_t reserved = withBounds ? record->reserved.load() : -1;
    // A queue at 0 and 0 reads back the same without an entry (a name
    // that only had gets waiting on it, or whose puts all failed), unless
    // positions past it may have been given out.
    if (put == 0 && get == 0 && reserved <= 0) continue;
    queues.push_back(SavedQueue{record->name.Text(), put, get, reserved});
  }
  return StateText(std::move(queues));
}

bool WriteStateFile(const std::string& runDir, const QueueIndex& index) {
  return ReplaceFileAtomically(StateFilePath(runDir), StateTextOf(index));
}

}  // namespace qs
