// The JSON reader and writer: any body is read or refused without a fault,
// nothing deeper than the limit is built, and what is read is written as
// valid JSON that reads back to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/json.h"

namespace {

using qor99::json::Value;

// The deepest nesting of arrays and objects in a value, without recursion.
size_t Depth(const Value& value) {
  size_t deepest = 0;
  std::vector<std::pair<const Value*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Value& child : *item) pending.push_back({&child, depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = qor99::json;

  // A request body through the Reader, every typed member of a record.
  {
    json::Reader body(text);
    (void)body.String("proof");
    (void)body.Secret("secret");
    (void)body.Int("wordCount");
    (void)body.Bool("approved");
    (void)body.BytesMember("key");
    Value member = body.Member("identity");
    json::Reader nested(json::Reader::kParsed, member);
    (void)nested.String("name");
  }

  qor99::Result<Value> first = json::ParseFirst(text);
  qor99::Result<Value> whole = json::Parse(text);
  if (whole) FUZZ_CHECK(first && *first == *whole);
  if (!first) return 0;
  FUZZ_CHECK(Depth(*first) <= json::kMaxDepth);

  // Written out, it reads back as one whole value and writes the same again.
  std::string written = json::Marshal(*first);
  qor99::Result<Value> again = json::Parse(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(json::Marshal(*again) == written);
  qor99::Result<Value> indented = json::Parse(json::MarshalIndent(*first));
  FUZZ_CHECK(indented && json::Marshal(*indented) == written);
  // The writer leaves no raw control character, "<", ">" or "&" in its text.
  for (char c : written) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }

  json::WipeTexts(*first);
  return 0;
}
