#include "common/json.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "common/format.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace qor99::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string_view s, SecureString& out) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = unicode::DecodeUTF8(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void writeScalar(const Value& value, SecureString& out) {
  switch (value.type()) {
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      out += value.dump();
      break;
    case Value::value_t::string:
      writeString(value.get_ref<const std::string&>(), out);
      break;
    case Value::value_t::binary:
      writeString(Base64Encode(value.get_binary()), out);
      break;
    default:  // null, discarded; arrays and objects are the caller's
      out += "null";
      break;
  }
}

// The writers write into a SecureString: a text that holds a mnemonic or a key
// leaves no copy behind when its buffer grows.

// Writes the value without recursion (a value built by hand may nest deeper
// than the parsers allow): the open arrays and objects wait on a stack.
void write(const Value& value, SecureString& out, int indent) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
    int depth;
  };
  std::vector<Open> open;
  auto newline = [&](int level) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * static_cast<size_t>(indent), ' ');
  };
  // Writes a scalar or an empty container whole, or opens a non-empty one.
  auto begin = [&](const Value& item, int depth) {
    if (!item.is_structured()) return writeScalar(item, out);
    if (item.empty()) {
      out += item.is_array() ? "[]" : "{}";
      return;
    }
    out.push_back(item.is_array() ? '[' : '{');
    open.push_back({&item, item.cbegin(), depth});
  };
  begin(value, 0);
  while (!open.empty()) {
    Open& top = open.back();
    const bool is_array = top.container->is_array();
    const int depth = top.depth;
    if (top.next == top.container->cend()) {
      newline(depth);
      out.push_back(is_array ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out.push_back(',');
    newline(depth + 1);
    if (!is_array) {
      writeString(top.next.key(), out);
      out.push_back(':');
      if (indent != 0) out.push_back(' ');
    }
    const Value& item = *top.next;
    ++top.next;
    begin(item, depth + 1);  // may grow `open`: `top` is not used after this
  }
}

bool isEmpty(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return !value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Value::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Value::value_t::number_float:
      return value.get<double>() == 0;
    case Value::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Value::value_t::binary:
      return value.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

// Compares two names as ASCII case-insensitive text: <0, 0 or >0.
int compareFolded(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The text as UTF-8 with U+FFFD (EF BF BD) in place of each byte that does
// not belong to a valid sequence, produced as it is read (a request body is
// neither copied nor changed).
class RepairingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  RepairingIterator() = default;
  RepairingIterator(std::string_view text, size_t position) : text_(text), position_(position) {
    settle();
  }

  char operator*() const { return replacing_ ? kReplacement[replaced_] : text_[position_]; }
  RepairingIterator& operator++() {
    if (replacing_) {
      if (++replaced_ < sizeof kReplacement - 1) return *this;
      replacing_ = false;
      replaced_ = 0;
      ++position_;
    } else {
      ++position_;
      if (continuation_left_ > 0) {
        --continuation_left_;
        return *this;
      }
    }
    settle();
    return *this;
  }
  RepairingIterator operator++(int) {
    RepairingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const RepairingIterator& other) const {
    return position_ == other.position_ && replacing_ == other.replacing_ &&
           replaced_ == other.replaced_;
  }

 private:
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";

  // At the first byte of a character: a valid sequence is passed on as it is,
  // any other byte is replaced.
  void settle() {
    if (position_ >= text_.size()) return;
    size_t length = unicode::DecodeUTF8(text_, position_);
    if (length == 0) {
      replacing_ = true;
    } else {
      continuation_left_ = length - 1;
    }
  }

  std::string_view text_;
  size_t position_ = 0;
  size_t continuation_left_ = 0;
  bool replacing_ = false;
  size_t replaced_ = 0;
};

// Wipes the texts of a value whose storage does not wipe itself.
void wipeLeftovers(Value& value) { WipeTexts(value); }
void wipeLeftovers(SecretValue& /*value*/) {}

// Builds the value like the library's own builder, with three differences:
// it refuses to open an array or object deeper than kMaxDepth; it wipes the
// parser's copy of every text once it has been stored; and it appends members
// in constant time, settling repeated names once an object is complete (the
// library's builder looks every name up in the members so far, which makes a
// body of many short members cost time in the square of its size).
template <class Json>
class BoundedBuilder {
 public:
  using String = typename Json::string_t;
  using Object = typename Json::object_t;
  using Array = typename Json::array_t;

  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(typename Json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(typename Json::number_unsigned_t value) { return put(value) != nullptr; }
  // The text of the number is not used (and some of the library's readers
  // hand it over in a plain std::string).
  template <class Text>
  bool number_float(typename Json::number_float_t value, const Text& /*text*/) {
    return put(value) != nullptr;
  }
  bool string(String& value) {
    bool stored = put(value) != nullptr;
    SecureWipe(value.data(), value.capacity());
    return stored;
  }
  bool binary(typename Json::binary_t& value) {
    return put(Json::binary(std::move(value))) != nullptr;
  }
  bool key(String& name) {
    Object& members = open_.back()->template get_ref<Object&>();
    members.emplace_back(name, nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() {
    settleRepeatedNames(open_.back()->template get_ref<Object&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    failed_ = true;
    return false;
  }

  bool TooDeep() const { return too_deep_; }
  bool Failed() const { return failed_; }

 private:
  // Stores a value where the text puts it: the root, the next element of the
  // open array, or the member whose name was just read. Returns where it went.
  Json* put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      Array& elements = container.template get_ref<Array&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json empty) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(put(std::move(empty)));
    return true;
  }

  // A name that occurs more than once keeps the place of its first
  // occurrence and the value of its last, as if each occurrence had been
  // assigned in turn. Sorting the positions by name finds the repeats in
  // O(n log n) whatever the names are.
  static void settleRepeatedNames(Object& members) {
    if (members.size() < 2) return;
    std::vector<uint32_t> order(members.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto at = [&](size_t i) -> std::pair<const String, Json>& {
      return *(members.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Equal names stay in their order in the object (positions break ties).
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      int order_of_names = at(a).first.compare(at(b).first);
      return order_of_names != 0 ? order_of_names < 0 : a < b;
    });
    std::vector<uint32_t> last_of(members.size());  // for a kept first: the last repeat
    std::vector<bool> dropped(members.size(), false);
    bool repeated = false;
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && at(order[j]).first == at(order[i]).first) {
        dropped[order[j]] = true;
        ++j;
      }
      last_of[order[i]] = order[j - 1];
      repeated |= j - i > 1;
      i = j;
    }
    if (!repeated) return;
    Object settled;
    settled.reserve(members.size());
    for (uint32_t i = 0; i < members.size(); ++i) {
      if (dropped[i]) {
        continue;  // its value moved to the first occurrence, or was overwritten
      }
      if (last_of[i] != i) wipeLeftovers(at(i).second);
      settled.emplace_back(at(i).first, std::move(at(last_of[i]).second));
    }
    // What the repeats held before a later one overwrote them is wiped with
    // them; the values moved on are empty.
    for (uint32_t i = 0; i < members.size(); ++i) {
      if (dropped[i]) wipeLeftovers(at(i).second);
    }
    members.swap(settled);
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects being filled, innermost last
  Json* member_ = nullptr;   // where the value of the name just read goes
  bool too_deep_ = false;
  bool failed_ = false;
};

// Parses the first value of `text`; with `whole`, only white space may follow.
// With `repair`, invalid UTF-8 reads as U+FFFD; without, it fails the parse.
// The parser's text buffer is a `Json::string_t`: for a `SecretValue` it
// wipes itself as it grows.
template <class Json>
Result<Json> parseText(std::string_view text, bool whole, bool repair = true) {
  Json value;
  BoundedBuilder<Json> builder(value);
  bool parsed = false;
  try {
    if (repair) {
      parsed = Json::sax_parse(RepairingIterator(text, 0), RepairingIterator(text, text.size()),
                               &builder, nlohmann::json::input_format_t::json, whole);
    } else {
      parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                               nlohmann::json::input_format_t::json, whole);
    }
  } catch (const nlohmann::json::exception& e) {
    wipeLeftovers(value);
    return Fail(e.what());
  }
  if (!parsed || builder.Failed()) {
    // A refused text may still have left some of its strings in the value.
    wipeLeftovers(value);
    if (builder.TooDeep()) return Fail(Sprintf("JSON nested deeper than %zu levels", kMaxDepth));
    return Fail("invalid JSON");
  }
  return value;
}

// A deep copy of a value into the other kind of value, without recursion (a
// value built by hand may nest deeper than the parsers allow). Binary values,
// which no parser makes, become null. Members are appended in order: the
// source has unique names.
template <class To, class From>
To convert(const From& from) {
  To root;
  std::vector<std::pair<const From*, To*>> pending{{&from, &root}};
  while (!pending.empty()) {
    auto [source, target] = pending.back();
    pending.pop_back();
    switch (source->type()) {
      case From::value_t::object: {
        *target = To::object();
        auto& members = target->template get_ref<typename To::object_t&>();
        members.reserve(source->size());
        // Every member first, then their addresses: appending moves members.
        for (auto it = source->begin(); it != source->end(); ++it) {
          const auto& key = it.key();
          members.emplace_back(typename To::string_t(key.data(), key.size()), nullptr);
        }
        auto into = target->begin();
        for (auto it = source->begin(); it != source->end(); ++it, ++into)
          pending.emplace_back(&it.value(), &into.value());
        break;
      }
      case From::value_t::array: {
        *target = To::array();
        target->template get_ref<typename To::array_t&>().resize(source->size());
        auto into = target->begin();
        for (auto it = source->begin(); it != source->end(); ++it, ++into)
          pending.emplace_back(&*it, &*into);
        break;
      }
      case From::value_t::string: {
        const auto& text = source->template get_ref<const typename From::string_t&>();
        *target = typename To::string_t(text.data(), text.size());
        break;
      }
      case From::value_t::boolean:
        *target = source->template get<bool>();
        break;
      case From::value_t::number_integer:
        *target = source->template get<int64_t>();
        break;
      case From::value_t::number_unsigned:
        *target = source->template get<uint64_t>();
        break;
      case From::value_t::number_float:
        *target = source->template get<double>();
        break;
      default:
        *target = nullptr;
        break;
    }
  }
  return root;
}

std::string_view view(const SecretValue::string_t& text) { return {text.data(), text.size()}; }

}  // namespace

std::string Marshal(const Value& value) { return std::string(MarshalSecret(value).View()); }

std::string MarshalIndent(const Value& value) {
  return std::string(MarshalIndentSecret(value).View());
}

SecureString MarshalSecret(const Value& value) {
  SecureString out;
  write(value, out, 0);
  return out;
}

SecureString MarshalIndentSecret(const Value& value) {
  SecureString out;
  write(value, out, 2);
  return out;
}

SecureString EncodeSecret(const Value& value) {
  SecureString out = MarshalSecret(value);
  out.push_back('\n');
  return out;
}

void SetIfNotEmpty(Value& object, const char* key, Value value) {
  if (!isEmpty(value)) object[key] = std::move(value);
}

Result<Value> ParseFirst(std::string_view text) { return parseText<Value>(text, /*whole=*/false); }

Result<Value> Parse(std::string_view text) { return parseText<Value>(text, /*whole=*/true); }

Result<Value> ParseStrict(std::string_view text) {
  return parseText<Value>(text, /*whole=*/true, /*repair=*/false);
}

Result<SecretValue> ParseSecretValue(std::string_view text) {
  return parseText<SecretValue>(text, /*whole=*/true);
}

Result<SecretValue> ParseSecretStrict(std::string_view text) {
  return parseText<SecretValue>(text, /*whole=*/true, /*repair=*/false);
}

void AppendMember(Value& object, std::string name, Value value) {
  object.get_ref<Value::object_t&>().emplace_back(std::move(name), std::move(value));
}

void ObjectWriter::member(std::string_view name) {
  out_.push_back(out_.empty() ? '{' : ',');
  writeString(name, out_);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::String(std::string_view name, std::string_view text) {
  member(name);
  writeString(text, out_);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view name, bool value) {
  member(name);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view name, int64_t value) {
  member(name);
  out_ += std::to_string(value);
  return *this;
}

SecureString ObjectWriter::Finish() {
  SecureString text = std::move(out_);
  if (text.empty()) text.push_back('{');
  text.push_back('}');
  return text;
}

void WipeTexts(Value& value) {
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      std::string& text = item->get_ref<std::string&>();
      SecureWipe(text.data(), text.capacity());
    } else if (item->is_structured()) {
      for (Value& child : *item) pending.push_back(&child);
    }
  }
}

Reader::Reader(std::string_view body) {
  Result<SecretValue> parsed = parseText<SecretValue>(body, /*whole=*/false);
  if (!parsed) {
    error_ = parsed.error();
    return;
  }
  value_ = std::move(*parsed);
  if (value_.is_null()) value_ = SecretValue::object();
  if (!value_.is_object())
    error_ = Error(Sprintf("cannot read %s as an object", value_.type_name()));
}

Reader::Reader(Parsed, SecretValue value) : value_(std::move(value)) {
  if (value_.is_null()) value_ = SecretValue::object();
  if (!value_.is_object())
    error_ = Error(Sprintf("cannot read %s as an object", value_.type_name()));
}

Reader::Reader(Parsed, const Value& value) : Reader(kParsed, convert<SecretValue>(value)) {}

template <class Visit>
void Reader::forEachMatch(std::string_view name, Visit visit) {
  const SecretValue::object_t& members = value_.get_ref<const SecretValue::object_t&>();
  auto at = [&](size_t i) -> const std::pair<const SecretValue::string_t, SecretValue>& {
    return *(members.begin() + static_cast<std::ptrdiff_t>(i));
  };
  if (members.size() <= kScanLimit) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (unicode::EqualFoldASCII(view(at(i).first), name)) visit(at(i).second);
    }
    return;
  }
  if (by_name_.empty()) {
    by_name_.resize(members.size());
    for (uint32_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
    std::sort(by_name_.begin(), by_name_.end(), [&](uint32_t a, uint32_t b) {
      int order_of_names = compareFolded(view(at(a).first), view(at(b).first));
      return order_of_names != 0 ? order_of_names < 0 : a < b;
    });
  }
  // Equal names stay in their order in the object (positions break ties).
  auto first = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                [&](uint32_t i, std::string_view wanted) {
                                  return compareFolded(view(at(i).first), wanted) < 0;
                                });
  for (auto it = first; it != by_name_.end() && compareFolded(view(at(*it).first), name) == 0; ++it)
    visit(at(*it).second);
}

const SecretValue* Reader::find(std::string_view name, SecretValue::value_t wanted,
                                const char* type_name) {
  if (error_) return nullptr;
  const SecretValue* found = nullptr;
  forEachMatch(name, [&](const SecretValue& member) {
    if (error_ || member.is_null()) return;
    bool matches = member.type() == wanted ||
                   (wanted == SecretValue::value_t::number_integer && member.is_number_unsigned());
    if (!matches) {
      error_ = Error(Sprintf("cannot read %s into member \"%.*s\" of type %s", member.type_name(),
                             static_cast<int>(name.size()), name.data(), type_name));
      found = nullptr;
      return;
    }
    found = &member;
  });
  return error_ ? nullptr : found;
}

std::string Reader::String(std::string_view name) {
  const SecretValue* member = find(name, SecretValue::value_t::string, "string");
  return member != nullptr ? std::string(view(member->get_ref<const SecretValue::string_t&>()))
                           : std::string();
}

SecureString Reader::Secret(std::string_view name) {
  const SecretValue* member = find(name, SecretValue::value_t::string, "string");
  return member != nullptr ? SecureString(view(member->get_ref<const SecretValue::string_t&>()))
                           : SecureString();
}

int64_t Reader::Int(std::string_view name) {
  const SecretValue* member = find(name, SecretValue::value_t::number_integer, "int");
  if (member == nullptr) return 0;
  if (member->is_number_unsigned() && member->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    error_ = Error(Sprintf("number out of range for member \"%.*s\"", static_cast<int>(name.size()),
                           name.data()));
    return 0;
  }
  return member->get<int64_t>();
}

bool Reader::Bool(std::string_view name) {
  const SecretValue* member = find(name, SecretValue::value_t::boolean, "bool");
  return member != nullptr && member->get<bool>();
}

Bytes Reader::BytesMember(std::string_view name) {
  const SecretValue* member = find(name, SecretValue::value_t::string, "[]byte");
  if (member == nullptr) return {};
  Result<Bytes> bytes = Base64Decode(view(member->get_ref<const SecretValue::string_t&>()));
  if (!bytes) {
    error_ = bytes.error();
    return {};
  }
  return *bytes;
}

Value Reader::Member(std::string_view name) { return convert<Value>(SecretMember(name)); }

SecretValue Reader::SecretMember(std::string_view name) {
  if (error_) return nullptr;
  const SecretValue* found = nullptr;
  forEachMatch(name, [&](const SecretValue& member) { found = &member; });
  return found != nullptr ? *found : SecretValue();
}

}  // namespace qor99::json
