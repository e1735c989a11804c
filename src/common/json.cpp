#include "common/json.h"

#include <iterator>
#include <vector>

#include "common/format.h"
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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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

// Builds the value like the library's own builder, but refuses to open an
// array or object deeper than kMaxDepth, and wipes the parser's copy of every
// text once it has been stored.
template <class Json>
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(typename Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(typename Json::number_unsigned_t value) {
    return dom_.number_unsigned(value);
  }
  // The text of the number is not used (and some of the library's readers
  // hand it over in a plain std::string).
  template <class Text>
  bool number_float(typename Json::number_float_t value, const Text& /*text*/) {
    return dom_.number_float(value, typename Json::string_t());
  }
  bool string(typename Json::string_t& value) {
    bool stored = dom_.string(value);
    SecureWipe(value.data(), value.capacity());
    return stored;
  }
  bool binary(typename Json::binary_t& value) { return dom_.binary(value); }
  bool key(typename Json::string_t& name) { return dom_.key(name); }
  bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

  bool TooDeep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// Wipes the texts of a value whose storage does not wipe itself.
void wipeLeftovers(Value& value) { WipeTexts(value); }
void wipeLeftovers(SecretValue& /*value*/) {}

// Parses the first value of `text`; with `whole`, only white space may follow.
// The parser's text buffer is a `Json::string_t`: for a `SecretValue` it
// wipes itself as it grows.
template <class Json>
Result<Json> parseText(std::string_view text, bool whole) {
  Json value;
  BoundedBuilder<Json> builder(value);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(RepairingIterator(text, 0), RepairingIterator(text, text.size()),
                             &builder, nlohmann::json::input_format_t::json, whole);
  } catch (const nlohmann::json::exception& e) {
    wipeLeftovers(value);
    return Fail(e.what());
  }
  if (!parsed || value.is_discarded()) {
    // A refused text may still have left some of its strings in the value.
    wipeLeftovers(value);
    if (builder.TooDeep()) return Fail(Sprintf("JSON nested deeper than %zu levels", kMaxDepth));
    return Fail("invalid JSON");
  }
  return value;
}

// A deep copy of a value into the other kind of value, without recursion (a
// value built by hand may nest deeper than the parsers allow). Binary values,
// which no parser makes, become null.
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
        // Every member first, then their addresses: inserting moves members.
        for (auto it = source->begin(); it != source->end(); ++it) {
          const auto& key = it.key();
          target->emplace(typename To::string_t(key.data(), key.size()), nullptr);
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

Result<SecretValue> ParseSecretValue(std::string_view text) {
  return parseText<SecretValue>(text, /*whole=*/true);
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

const SecretValue* Reader::find(std::string_view name, SecretValue::value_t wanted,
                                const char* type_name) {
  if (error_) return nullptr;
  const SecretValue* found = nullptr;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (!equalFold(view(it.key()), name)) continue;
    const SecretValue& member = it.value();
    if (member.is_null()) continue;
    bool matches = member.type() == wanted ||
                   (wanted == SecretValue::value_t::number_integer && member.is_number_unsigned());
    if (!matches) {
      error_ = Error(Sprintf("cannot read %s into member \"%.*s\" of type %s", member.type_name(),
                             static_cast<int>(name.size()), name.data(), type_name));
      return nullptr;
    }
    found = &member;
  }
  return found;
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
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (equalFold(view(it.key()), name)) found = &it.value();
  }
  return found != nullptr ? *found : SecretValue();
}

}  // namespace qor99::json
