// An in-memory JSON object reached by plain or path keys, turned to and from
// compact JSON text. It holds the queue bookkeeping shared by every thread,
// the parameters of one request and every answer body.
//
// Keys (support/key_path.h): a key that begins with "//" is a path: dots
// separate the keys of nested objects and "[n]" picks the n-th element (from
// 1) of an array, as in "//cars.toyota.color" or "//children[1].name". A plain
// key that itself begins with "//" is written with "////" in front of the
// rest. A byte of 0x80 or above and the byte after it are one double-byte
// character, so a "." or "[" that is the second byte of such a character
// separates nothing.
//
// Texts are byte strings (GBK on the wire); they pass through unchanged and
// are never escaped as "\u" sequences on output.
//
// Every operation is safe under concurrent use from any number of threads,
// including ToJsonText while others store and remove.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

class KeyValueTable {
 public:
  KeyValueTable();  // CreateTable: an empty object.
  ~KeyValueTable();  // ReleaseTable.
  KeyValueTable(const KeyValueTable&) = delete;
  KeyValueTable& operator=(const KeyValueTable&) = delete;

  // CopyTable: makes this table an independent copy of `other`.
  void CopyFrom(const KeyValueTable& other);

  // Reads. A missing key, a path through something that is not an object or
  // array, or a value of another kind reads as the empty text or 0. An
  // integer read as 32 bits keeps its low 32 bits.
  std::string ReadText(std::string_view key) const;
  int32_t ReadInt32(std::string_view key) const;
  int64_t ReadInt64(std::string_view key) const;

  // Stores create or replace the value; true on success. A path's missing
  // intermediate objects are created (never arrays: "[n]" must name an
  // existing element). Returns false, changing nothing, when the key is
  // malformed ("[" without "n]" and n >= 1), nests deeper than 512 levels, or
  // when an intermediate step exists but is not an object (a number is never
  // replaced by an object to make room for a deeper key).
  bool StoreText(std::string_view key, std::string_view value);
  bool StoreInt32(std::string_view key, int32_t value);
  bool StoreInt64(std::string_view key, int64_t value);

  // Removes the member named by the key with everything below it; the order
  // of the remaining members is kept. False when there was nothing to remove.
  bool RemoveKey(std::string_view key);

  // How a key fits the table's current shape: kMissing when nothing is there
  // and a store would create it, kValue when a non-object value is there,
  // kObject when an object is there, kBlocked when a step on the way exists
  // and is not an object, or the key is malformed or too deep (a store would
  // fail).
  enum class KeyShape { kMissing, kValue, kObject, kBlocked };
  KeyShape ShapeOf(std::string_view key) const;

  // Compact JSON of the whole table (prettify false): members in insertion
  // order unless keyOrder is 1 (ascending) or 2 (descending); non-ASCII
  // bytes as they are unless escapeUnicode is set. Cannot fail.
  std::string ToJsonText(bool prettify = false, bool escapeUnicode = false,
                         int keyOrder = 0) const;

  // Replaces the table's content with the JSON text; true on success.
  // Returns false, leaving the table empty, when the text is not exactly one
  // JSON object (trailing text, a NUL byte, nesting deeper than 512 levels or
  // a number too large for a double included). Integers that fit 64 bits are
  // read as integers, other numbers as the nearest double, so every number
  // comes back exactly as ToJsonText wrote it.
  bool LoadJsonText(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs
