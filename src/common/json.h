// JSON the way the service writes and reads it.
//
// Writing: compact (or indented with two spaces), object members in the order
// they were inserted (records in declaration order; build maps from a sorted
// container so their keys come out sorted), "<", ">" and "&" written as
// \u003c, \u003e and \u0026 (likewise U+2028 and U+2029), invalid UTF-8
// replaced by U+FFFD, bytes as padded standard Base64 text. Omitting empty
// optional members is the caller's choice (see `SetIfNotEmpty`).
//
// Reading (`Reader`): the first JSON value of a body is read and anything after
// it ignored; it must be an object (or null, which reads as an empty object).
// Arrays and objects nest at most `kMaxDepth` deep; a deeper text is refused
// as soon as the parser meets the first opening bracket too many, so hostile
// input never builds more than that. Invalid UTF-8 is read with U+FFFD in
// place of each byte that does not belong to a valid sequence (as the writer
// does).
// Member names match without regard to case (an exact match is not required;
// when several members match, the last one wins; a large object is looked up
// through an index sorted by name, so a lookup costs O(log n)), unknown members are ignored,
// a missing or null member reads as the empty value, and a member of the wrong
// JSON type makes the whole request invalid. Request bodies carry secrets, so
// a Reader keeps everything it reads in wiping storage (`SecretValue`): the
// parser's own text buffer as it grows, every text and member name, and the
// nodes that hold them are wiped when they are released, so no copy of a
// secret stays behind in freed memory.
//
// Records that carry a secret are written straight into a wiping buffer with
// `ObjectWriter`, without passing through a `Value`, or as a `Value` with the
// Secret forms below (whose texts the caller wipes with `WipeTexts`).
//
// Values and Readers are not synchronised; use one per request.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/secure.h"

namespace qor99::json {

using Value = nlohmann::ordered_json;

// The same JSON value with every text, member name and node in storage that
// wipes itself when released (`WipingAllocator`), parser buffers included.
// What the readers hold; see `Reader`.
using SecretValue = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecureString::Base,
                                         bool, int64_t, uint64_t, double, WipingAllocator>;

// The deepest nesting of arrays and objects the parsers accept (a top-level
// object is depth 1). Every record the service reads needs three or fewer.
inline constexpr size_t kMaxDepth = 64;

// Compact text, without a final line feed.
std::string Marshal(const Value& value);
// Indented with two spaces per level, without a final line feed.
std::string MarshalIndent(const Value& value);
// Compact text followed by one line feed: the body of a service reply.
inline std::string Encode(const Value& value) { return Marshal(value) + "\n"; }

// The same three for values that hold secrets: the text is written into a
// self-wiping buffer, so no copy of it stays behind in freed memory.
SecureString MarshalSecret(const Value& value);
SecureString MarshalIndentSecret(const Value& value);
SecureString EncodeSecret(const Value& value);

// Bytes as a JSON text value (padded standard Base64).
inline Value FromBytes(ByteView bytes) { return Base64Encode(bytes); }

// Sets object[key] = value unless the value is empty (empty text, zero, false,
// null, empty array or object).
void SetIfNotEmpty(Value& object, const char* key, Value value);

// Parses the first JSON value of `text`; what follows it is ignored.
Result<Value> ParseFirst(std::string_view text);
// Parses `text` as one JSON value; anything but white space after it fails.
Result<Value> Parse(std::string_view text);
// `Parse` for files the program wrote itself: invalid UTF-8 fails the parse
// instead of reading as U+FFFD.
Result<Value> ParseStrict(std::string_view text);
// `Parse` for a text that holds secrets (a file of keys): the parser's
// buffers and the value live in wiping storage.
Result<SecretValue> ParseSecretValue(std::string_view text);
// `ParseStrict` in wiping storage: for the program's own files of keys.
Result<SecretValue> ParseSecretStrict(std::string_view text);

// Every parse takes time in proportion to the text (a name repeated in an
// object keeps its first place and its last value, settled once the object
// is complete), so a body of many short members costs no more than a body of
// a few long ones.

// Appends a member to an object in constant time. The object must not have
// a member of that name yet (callers fill it from a container with unique
// keys); `object[name] = value` looks every member up first.
void AppendMember(Value& object, std::string name, Value value);

// Writes one JSON object member by member straight into a wiping buffer,
// exactly as `MarshalSecret` writes the same members (compact, escaped
// alike): for a record that carries a secret, which then never passes
// through a `Value`.
//   SecureString body = ObjectWriter().String("code", code).Bool("ok", true).Finish();
class ObjectWriter {
 public:
  ObjectWriter& String(std::string_view name, std::string_view text);
  ObjectWriter& Bool(std::string_view name, bool value);
  ObjectWriter& Int(std::string_view name, int64_t value);
  // The object's text; the writer is left empty.
  SecureString Finish();

 private:
  void member(std::string_view name);
  SecureString out_;
};

// Overwrites every text inside `value` (keys excepted) with zeros. Walks the
// value without recursion, so any depth is safe. The one wipe for JSON values.
void WipeTexts(Value& value);

// Wipes `value` (as WipeTexts) when it goes out of scope, however the scope ends.
class TextsWiper {
 public:
  explicit TextsWiper(Value& value) : value_(value) {}
  ~TextsWiper() { WipeTexts(value_); }
  TextsWiper(const TextsWiper&) = delete;
  TextsWiper& operator=(const TextsWiper&) = delete;

 private:
  Value& value_;
};

class Reader {
 public:
  // Reads the first value of `body`; `ok()` is false when it is not valid
  // JSON or not an object (null reads as an empty object).
  explicit Reader(std::string_view body);
  // Reads an already parsed value: Reader(Reader::kParsed, value).
  struct Parsed {};
  static constexpr Parsed kParsed{};
  Reader(Parsed, SecretValue value);
  Reader(Parsed, const Value& value);
  ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Typed members. On a type mismatch the Reader records the error and the
  // call returns the empty value.
  std::string String(std::string_view name);
  SecureString Secret(std::string_view name);
  int64_t Int(std::string_view name);
  bool Bool(std::string_view name);
  Bytes BytesMember(std::string_view name);  // Base64 text
  // The raw member (for nested records), or null when missing.
  Value Member(std::string_view name);
  // The same in wiping storage, for nested records that hold secrets.
  SecretValue SecretMember(std::string_view name);

  // True while the body parsed and every member read so far had its type.
  bool Ok() const { return !error_.has_value(); }
  const std::optional<Error>& Failure() const { return error_; }

 private:
  // Objects up to this many members are scanned; larger ones get an index.
  static constexpr size_t kScanLimit = 16;

  const SecretValue* find(std::string_view name, SecretValue::value_t wanted,
                          const char* type_name);
  // Calls `visit` with every member whose name matches, in their order.
  template <class Visit>
  void forEachMatch(std::string_view name, Visit visit);

  SecretValue value_;
  std::optional<Error> error_;
  std::vector<uint32_t> by_name_;  // member positions sorted by name, built at the first lookup
};

}  // namespace qor99::json
