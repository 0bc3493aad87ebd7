#include "support/key_value_table.h"

#include <iconv.h>
#include <locale.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/clock.h"
#include "support/json_output.h"
#include "support/key_path.h"

namespace qs {
namespace {

// The CRT allocator frees a value as soon as it is replaced or removed, so a
// table that lives as long as the process does not grow with every store.
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
using Value = Document::ValueType;
using Allocator = rapidjson::CrtAllocator;

// The deepest nesting a table may reach by a load; a store reaches the same
// depth through a key of kMaxKeySteps steps. Serialising, copying and freeing
// walk the tree recursively, so a hostile text must not be able to nest deep
// enough to exhaust a thread's stack.
constexpr int kMaxDepth = kMaxKeySteps;

// A non-owning name for lookups; never stored in the document.
Value NameRef(std::string_view name) {
  return Value(rapidjson::StringRef(name.empty() ? "" : name.data(),
                                    static_cast<rapidjson::SizeType>(name.size())));
}

// An owned copy of the text.
Value CopyText(std::string_view text, Allocator& allocator) {
  return Value(text.empty() ? "" : text.data(), static_cast<rapidjson::SizeType>(text.size()),
               allocator);
}

// The child that one step names, or null when it is not there.
template <typename V>
V* Child(V* node, const KeyStep& step) {
  if (step.isIndex) {
    if (!node->IsArray() || step.index > node->Size()) return nullptr;
    return &(*node)[step.index - 1];
  }
  if (!node->IsObject()) return nullptr;
  const Value name = NameRef(step.name);
  auto it = node->FindMember(name);
  return it == node->MemberEnd() ? nullptr : &it->value;
}

// The value the key names, or null.
const Value* Find(const Value& root, std::string_view key) {
  const Value* node = &root;
  KeySteps steps(key);
  KeyStep step;
  while (node != nullptr && steps.Next(&step)) node = Child(node, step);
  return steps.Refused() ? nullptr : node;
}

KeyValueTable::KeyShape ShapeIn(const Value& root, std::string_view key) {
  using Shape = KeyValueTable::KeyShape;
  const Value* node = &root;
  bool missing = false;
  KeySteps steps(key);
  KeyStep step;
  while (steps.Next(&step)) {
    if (missing) {
      // Only objects are made on the way, never arrays.
      if (step.isIndex) return Shape::kBlocked;
      continue;
    }
    if (step.isIndex) {
      if (!node->IsArray() || step.index > node->Size()) return Shape::kBlocked;
      node = &(*node)[step.index - 1];
      continue;
    }
    if (!node->IsObject()) return Shape::kBlocked;
    const Value* child = Child(node, step);
    if (child == nullptr) {
      missing = true;
    } else {
      node = child;
    }
  }
  if (steps.Refused()) return Shape::kBlocked;
  if (missing) return Shape::kMissing;
  return node->IsObject() ? Shape::kObject : Shape::kValue;
}

// The slot for a store: the existing value, or a new null member with every
// missing object on the way made. Null when the key cannot be stored.
// *added tells whether members were added (which may move other values).
Value* Slot(Value& root, std::string_view key, Allocator& allocator, bool* added) {
  *added = false;
  if (ShapeIn(root, key) == KeyValueTable::KeyShape::kBlocked) return nullptr;
  Value* node = &root;
  KeySteps steps(key);
  KeyStep step;
  bool first = true;
  bool haveNext = steps.Next(&step);
  while (haveNext) {
    KeyStep current = step;
    haveNext = steps.Next(&step);
    first = false;
    Value* child = Child(node, current);
    if (child == nullptr) {
      // The shape check above guarantees a name step on an object here.
      node->AddMember(CopyText(current.name, allocator),
                      haveNext ? Value(rapidjson::kObjectType) : Value(), allocator);
      *added = true;
      child = &(node->MemberEnd() - 1)->value;
    }
    node = child;
  }
  return first ? nullptr : node;
}

int64_t IntegerOf(const Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  if (v->IsInt64()) return v->GetInt64();
  if (v->IsUint64()) return static_cast<int64_t>(v->GetUint64());
  return TruncateToInt64(v->GetDouble());
}

// Turns GBK text into UTF-8 for escaped output; a byte that is not valid
// GBK becomes "?".
class GbkToUtf8 {
 public:
  GbkToUtf8() : cd_(iconv_open("UTF-8", "GBK")) {}
  ~GbkToUtf8() {
    if (Ready()) iconv_close(cd_);
  }
  GbkToUtf8(const GbkToUtf8&) = delete;
  GbkToUtf8& operator=(const GbkToUtf8&) = delete;

  bool Ready() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  const std::string& Convert(const char* data, size_t size) {
    // Every input byte gives at most three bytes of UTF-8: a character of
    // two bytes is at most three, and so is one of a single byte (0x80 is
    // the euro sign). E2BIG below therefore cannot cut the text short.
    out_.resize(size * 3 + 4);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(data);
    size_t inLeft = size;
    char* out = out_.data();
    size_t outLeft = out_.size();
    while (inLeft > 0) {
      if (iconv(cd_, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) break;
      if (errno == E2BIG || outLeft == 0) break;
      *out++ = '?';
      --outLeft;
      ++in;
      --inLeft;
    }
    out_.resize(out_.size() - outLeft);
    return out_;
  }

 private:
  iconv_t cd_;
  std::string out_;
};

// The "C" locale, so a decimal point is always ".". Null when it cannot be
// had. Made once and never freed.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Adds the number that a JSON number literal (already checked against the
// grammar) stands for to the document, read exactly: integers that fit 64
// bits as integers, everything else as the nearest double (0 for a literal
// too small for one). False, adding nothing, for a literal too large for a
// double, which could never be written back.
bool AddNumber(Document& doc, std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.front() == '-') {
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) return doc.Int64(value);
    } else {
      uint64_t value = 0;
      const auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) return doc.Uint64(value);
    }
    // Beyond 64 bits: a double, as below.
  }
  const locale_t c = CLocale();
  if (c == static_cast<locale_t>(nullptr)) return false;
  const std::string text(literal);  // strtod_l reads up to a NUL
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c);
  if (end != text.c_str() + text.size() || std::isinf(value)) return false;
  return doc.Double(value);
}

// Passes parse events on to the document, refusing nesting beyond kMaxDepth.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(Document& doc) : doc_(doc) {}
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return AddNumber(doc_, {s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool StartObject() { return ++depth_ <= kMaxDepth && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return ++depth_ <= kMaxDepth && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }

 private:
  Document& doc_;
  int depth_ = 0;
};

// Parses text into a document without recursion; true when the text is one
// complete JSON value with nothing but white space after it.
bool ParseInto(Document& doc, std::string_view text) {
  bool ok = false;
  auto generate = [&](Document& target) {
    DepthLimitedHandler handler(target);
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator> reader;
    // Numbers come as their text and are read by AddNumber: the library's
    // quick conversion may miss the nearest double by a few units in the last
    // place, so a number saved and loaded again would drift, and its exact
    // conversion turns "0e300" into garbage (RapidJSON 1.1.0).
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    ok = !reader.Parse<kFlags>(input, handler).IsError();
    return ok;
  };
  doc.Populate(generate);
  return ok;
}

struct EmitOptions {
  int keyOrder = 0;
  GbkToUtf8* converter = nullptr;  // set for escaped output
};

template <typename Writer>
void EmitText(Writer& writer, const Value& text, bool isKey, const EmitOptions& options) {
  const char* data = text.GetString();
  size_t size = text.GetStringLength();
  if (options.converter != nullptr) {
    const std::string& utf8 = options.converter->Convert(data, size);
    data = utf8.data();
    size = utf8.size();
  }
  const auto length = static_cast<rapidjson::SizeType>(size);
  if (isKey) {
    writer.Key(data, length, true);
  } else {
    writer.String(data, length, true);
  }
}

template <typename Writer>
void Emit(Writer& writer, const Value& v, const EmitOptions& options) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      writer.Null();
      return;
    case rapidjson::kFalseType:
      writer.Bool(false);
      return;
    case rapidjson::kTrueType:
      writer.Bool(true);
      return;
    case rapidjson::kStringType:
      EmitText(writer, v, false, options);
      return;
    case rapidjson::kNumberType:
      if (v.IsInt64()) {
        writer.Int64(v.GetInt64());
      } else if (v.IsUint64()) {
        writer.Uint64(v.GetUint64());
      } else {
        writer.Double(v.GetDouble());
      }
      return;
    case rapidjson::kArrayType:
      writer.StartArray();
      for (const Value& element : v.GetArray()) Emit(writer, element, options);
      writer.EndArray(v.Size());
      return;
    case rapidjson::kObjectType:
      break;
  }
  writer.StartObject();
  if (options.keyOrder == 1 || options.keyOrder == 2) {
    std::vector<const Value::Member*> members;
    members.reserve(v.MemberCount());
    for (const auto& member : v.GetObject()) members.push_back(&member);
    const bool descending = options.keyOrder == 2;
    std::stable_sort(members.begin(), members.end(),
                     [descending](const Value::Member* a, const Value::Member* b) {
                       const std::string_view x(a->name.GetString(), a->name.GetStringLength());
                       const std::string_view y(b->name.GetString(), b->name.GetStringLength());
                       return descending ? y < x : x < y;
                     });
    for (const Value::Member* member : members) {
      EmitText(writer, member->name, true, options);
      Emit(writer, member->value, options);
    }
  } else {
    for (const auto& member : v.GetObject()) {
      EmitText(writer, member.name, true, options);
      Emit(writer, member.value, options);
    }
  }
  writer.EndObject(v.MemberCount());
}

template <typename Writer>
std::string Serialise(const Value& root, const EmitOptions& options) {
  std::string text;
  text.reserve(256);
  StringOutput output{&text};
  Writer writer(output);
  Emit(writer, root, options);
  return text;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Path keys ("//...") are resolved once and remembered: a member lookup scans
// its object, and the state table's objects hold a member per queue, so the
// scan would grow with the number of queues on every request. Plain keys
// (request parameters, answers) are looked up once and not worth keeping.
bool Remembered(std::string_view key) { return key.size() > 2 && key.substr(0, 2) == "//"; }

// More remembered paths than this start the memory afresh.
constexpr size_t kMaxRememberedPaths = 100000;

}  // namespace

struct KeyValueTable::Impl {
  mutable std::mutex mutex;  // guards everything: request threads and the saver share a table
  Document doc{rapidjson::kObjectType};
  // Where each remembered path key's value is. Adding or removing a member
  // may move or free values, and so does replacing an object or array by a
  // store; each of these forgets every path. Storing a number or text over a
  // number or text changes the value in place and keeps them.
  std::unordered_map<std::string, Value*, TextHash, std::equal_to<>> paths;

  void Forget() { paths.clear(); }

  void Remember(std::string_view key, Value* v) {
    if (paths.size() >= kMaxRememberedPaths) paths.clear();
    paths.emplace(std::string(key), v);
  }

  const Value* Lookup(std::string_view key) {
    const bool remembered = Remembered(key);
    if (remembered) {
      auto it = paths.find(key);
      if (it != paths.end()) return it->second;
    }
    const Value* v = Find(doc, key);
    if (v != nullptr && remembered) Remember(key, const_cast<Value*>(v));
    return v;
  }

  // The slot a store writes into, ready to be overwritten; null when the key
  // cannot be stored.
  Value* SlotFor(std::string_view key) {
    const bool remembered = Remembered(key);
    Value* slot = nullptr;
    if (remembered) {
      auto it = paths.find(key);
      if (it != paths.end()) slot = it->second;
    }
    if (slot == nullptr) {
      bool added = false;
      slot = Slot(doc, key, doc.GetAllocator(), &added);
      if (added) Forget();
      if (slot != nullptr && remembered) Remember(key, slot);
    }
    // The old value's children go with it.
    if (slot != nullptr && (slot->IsObject() || slot->IsArray())) Forget();
    return slot;
  }
};

KeyValueTable::KeyValueTable() : impl_(std::make_unique<Impl>()) {}

KeyValueTable::~KeyValueTable() = default;

void KeyValueTable::CopyFrom(const KeyValueTable& other) {
  if (&other == this) return;
  std::scoped_lock lock(impl_->mutex, other.impl_->mutex);
  // Every string in a table is an owned copy, so this copy shares nothing.
  impl_->doc.CopyFrom(other.impl_->doc, impl_->doc.GetAllocator());
  impl_->Forget();
}

std::string KeyValueTable::ReadText(std::string_view key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Value* v = impl_->Lookup(key);
  if (v == nullptr || !v->IsString()) return std::string();
  return std::string(v->GetString(), v->GetStringLength());
}

int32_t KeyValueTable::ReadInt32(std::string_view key) const {
  return static_cast<int32_t>(static_cast<uint32_t>(ReadInt64(key)));
}

int64_t KeyValueTable::ReadInt64(std::string_view key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return IntegerOf(impl_->Lookup(key));
}

bool KeyValueTable::StoreText(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Value* slot = impl_->SlotFor(key);
  if (slot == nullptr) return false;
  *slot = CopyText(value, impl_->doc.GetAllocator());
  return true;
}

bool KeyValueTable::StoreInt32(std::string_view key, int32_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Value* slot = impl_->SlotFor(key);
  if (slot == nullptr) return false;
  slot->SetInt(value);
  return true;
}

bool KeyValueTable::StoreInt64(std::string_view key, int64_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Value* slot = impl_->SlotFor(key);
  if (slot == nullptr) return false;
  slot->SetInt64(value);
  return true;
}

bool KeyValueTable::RemoveKey(std::string_view key) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Value* parent = &impl_->doc;
  KeySteps steps(key);
  KeyStep step;
  KeyStep last;
  bool haveLast = false;
  while (steps.Next(&step)) {
    if (haveLast) {
      parent = Child(parent, last);
      if (parent == nullptr) return false;
    }
    last = step;
    haveLast = true;
  }
  if (steps.Refused() || !haveLast) return false;
  if (last.isIndex) {
    if (!parent->IsArray() || last.index > parent->Size()) return false;
    parent->Erase(parent->Begin() + (last.index - 1));
    impl_->Forget();
    return true;
  }
  if (!parent->IsObject()) return false;
  auto it = parent->FindMember(NameRef(last.name));
  if (it == parent->MemberEnd()) return false;
  // EraseMember keeps the order of the others (RemoveMember would not).
  parent->EraseMember(it);
  impl_->Forget();
  return true;
}

KeyValueTable::KeyShape KeyValueTable::ShapeOf(std::string_view key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return ShapeIn(impl_->doc, key);
}

std::string KeyValueTable::ToJsonText(bool prettify, bool escapeUnicode, int keyOrder) const {
  using rapidjson::ASCII;
  using rapidjson::kWriteNoFlags;
  using rapidjson::UTF8;
  // No encoding validation: GBK bytes are copied through as they are.
  using RawWriter = rapidjson::Writer<StringOutput, UTF8<>, UTF8<>, Allocator, kWriteNoFlags>;
  using RawPretty = rapidjson::PrettyWriter<StringOutput, UTF8<>, UTF8<>, Allocator, kWriteNoFlags>;
  using EscWriter = rapidjson::Writer<StringOutput, UTF8<>, ASCII<>, Allocator, kWriteNoFlags>;
  using EscPretty = rapidjson::PrettyWriter<StringOutput, UTF8<>, ASCII<>, Allocator, kWriteNoFlags>;

  EmitOptions options;
  options.keyOrder = keyOrder;
  std::unique_ptr<GbkToUtf8> converter;
  if (escapeUnicode) {
    converter = std::make_unique<GbkToUtf8>();
    if (converter->Ready()) options.converter = converter.get();
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Value& root = impl_->doc;
  if (options.converter != nullptr) {
    return prettify ? Serialise<EscPretty>(root, options) : Serialise<EscWriter>(root, options);
  }
  return prettify ? Serialise<RawPretty>(root, options) : Serialise<RawWriter>(root, options);
}

bool KeyValueTable::LoadJsonText(std::string_view text) {
  // Parse aside and swap in, so no thread ever sees half a load. A NUL can
  // never be part of valid JSON text, but the parser would take it for the
  // end of the input and ignore what follows.
  Document parsed;
  const bool ok = !text.empty() && std::memchr(text.data(), '\0', text.size()) == nullptr &&
                  ParseInto(parsed, text) && parsed.IsObject();
  if (!ok) parsed.SetObject();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->doc.Swap(parsed);
  impl_->Forget();
  return ok;
}

}  // namespace qs
