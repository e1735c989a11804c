#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qor99::json {
namespace {

TEST(JSON, MarshalEscapesLikeTheService) {
  Value v = Value::object();
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = "line\nfeed\ttab\x01 \xE2\x80\xA8";
  v["n"] = -5;
  v["ok"] = true;
  v["none"] = nullptr;
  v["list"] = Value::array({1, "two"});
  EXPECT_EQ(Marshal(v),
            "{\"b\":\"\\u003ca "
            "href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"line\\nfeed\\ttab\\u0001 "
            "\\u2028\",\"n\":-5,\"ok\":true,\"none\":null,\"list\":[1,\"two\"]}");
  EXPECT_EQ(Encode(Value::object({{"status", "ok"}})), "{\"status\":\"ok\"}\n");
}

TEST(JSON, MarshalReplacesInvalidUtf8) {
  EXPECT_EQ(Marshal(Value(std::string("a\xFF"
                                      "b\xC3\xA9"))),
            "\"a\\ufffdb\xC3\xA9\"");
}

TEST(JSON, SecretFormsWriteTheSameText) {
  Value value = Value::object();
  value["result"] = "abandon ability able <about> & \xff";
  value["nested"] = Value::array({1, "two", Value::object()});
  EXPECT_EQ(MarshalSecret(value).View(), Marshal(value));
  EXPECT_EQ(MarshalIndentSecret(value).View(), MarshalIndent(value));
  EXPECT_EQ(EncodeSecret(value).View(), Encode(value));
}

TEST(JSON, MarshalIndentUsesTwoSpaces) {
  Value v = Value::object();
  v["version"] = 1;
  v["list"] = Value::array({1});
  v["empty"] = Value::object();
  EXPECT_EQ(MarshalIndent(v),
            "{\n  \"version\": 1,\n  \"list\": [\n    1\n  ],\n  \"empty\": {}\n}");
}

TEST(JSON, SetIfNotEmpty) {
  Value v = Value::object();
  SetIfNotEmpty(v, "empty", "");
  SetIfNotEmpty(v, "zero", 0);
  SetIfNotEmpty(v, "no", false);
  SetIfNotEmpty(v, "text", "x");
  SetIfNotEmpty(v, "bytes", FromBytes(Bytes{1, 2, 3}));
  EXPECT_EQ(Marshal(v), "{\"text\":\"x\",\"bytes\":\"AQID\"}");
}

TEST(JSON, ReaderMatchesNamesWithoutCaseAndIgnoresTheRest) {
  Reader in(R"({"PROOF":"ab","wordcount":27,"extra":[1,2]} trailing garbage)");
  EXPECT_EQ(in.String("proof"), "ab");
  EXPECT_EQ(in.Int("wordCount"), 27);
  EXPECT_EQ(in.Int("mode"), 0);
  EXPECT_TRUE(in.Ok());
}

TEST(JSON, ReaderRejectsWrongTypesAndNonObjects) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"mode":"1"})", false},
      {R"({"mode":1.5})", false},
      {R"({"mode":1e2})", false},
      {R"({"mode":null})", true},
      {"null", true},
      {"", false},
      {"[1]", false},
      {"\"text\"", false},
      {R"({"mode":)", false},
      {R"({"mode":18446744073709551615})", false},
      {R"({"mode":-3})", true},
  };
  for (const Case& c : cases) {
    Reader in(c.body);
    (void)in.Int("mode");
    EXPECT_EQ(in.Ok(), c.ok) << c.body;
  }
}

TEST(JSON, ReaderLastMatchingMemberWins) {
  Reader in(R"({"secret":"first","Secret":"second"})");
  EXPECT_EQ(in.Secret("secret").View(), "second");
}

TEST(JSON, ReaderDecodesBase64Members) {
  Reader in(R"({"key":"AQID"})");
  EXPECT_EQ(in.BytesMember("key"), (Bytes{1, 2, 3}));
  Reader bad(R"({"key":"AQI"})");
  (void)bad.BytesMember("key");
  EXPECT_FALSE(bad.Ok());
}

// Arrays and objects `depth` deep: [[...]] or {"a":{"a":...}}.
std::string Nested(size_t depth, bool objects) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JSON, ParsersAcceptNestingUpToTheLimitAndRefuseDeeper) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(ParseFirst(Nested(kMaxDepth, objects))) << objects;
    EXPECT_TRUE(Parse(Nested(kMaxDepth, objects))) << objects;
    Result<Value> deeper = ParseFirst(Nested(kMaxDepth + 1, objects));
    ASSERT_FALSE(deeper) << objects;
    EXPECT_EQ(deeper.error().Message(), "JSON nested deeper than 64 levels");
    EXPECT_FALSE(Parse(Nested(kMaxDepth + 1, objects))) << objects;
  }
  // Refused at the first bracket too many, also when the text never closes.
  Result<Value> open = ParseFirst(std::string(1000000, '['));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "JSON nested deeper than 64 levels");
}

TEST(JSON, ReaderRefusesDeepBodiesOfAnyShape) {
  std::string mixed = "{\"proof\":\"ab\",\"x\":";
  for (int i = 0; i < 200000; ++i) mixed += i % 2 == 0 ? "[" : "{\"k\":";
  Reader in(mixed);
  EXPECT_EQ(in.String("proof"), "");
  ASSERT_FALSE(in.Ok());
  EXPECT_EQ(in.Failure()->Message(), "JSON nested deeper than 64 levels");
}

TEST(JSON, WritingAndWipingHandValuesOfAnyDepth) {
  // Values built by the program itself are not bounded by the parsers.
  Value deep = "secret";
  for (int i = 0; i < 100000; ++i) deep = Value::array({std::move(deep)});
  EXPECT_EQ(Marshal(deep), std::string(100000, '[') + "\"secret\"" + std::string(100000, ']'));
  WipeTexts(deep);
  const Value* inner = &deep;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(inner->get_ref<const std::string&>(), std::string(6, '\0'));

  Value mixed =
      Value::object({{"a", Value::array({1, Value::object({{"b", "t"}}), Value::array()})},
                     {"c", Value::object()}});
  EXPECT_EQ(Marshal(mixed), R"({"a":[1,{"b":"t"},[]],"c":{}})");
  EXPECT_EQ(MarshalIndent(mixed),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"t\"\n    },\n    []\n  ],\n"
            "  \"c\": {}\n}");
}

TEST(JSON, InvalidUtf8InTextsReadsAsReplacementCharacters) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;       // bytes inside the JSON string
    std::string expected;  // the text read
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x90", "caf\xC3\xA9 \xF0\x9F\x94\x90"},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"\x80", kFFFD},                                      // lone continuation byte
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong form, byte by byte
      {"\xE2\x82", kFFFD + kFFFD},                          // cut-off sequence at the end
      {"\xE2\x82z", kFFFD + kFFFD + "z"},                   // cut off before an ASCII byte
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // beyond U+10FFFF
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + kFFFD},         // valid then cut off
  };
  for (const Case& c : cases) {
    Reader in("{\"name\":\"" + c.raw + "\"}");
    EXPECT_EQ(in.String("name"), c.expected) << c.raw;
    EXPECT_TRUE(in.Ok()) << c.raw;
  }
  // Member names too; what follows the first value is never looked at.
  Reader named("{\"n\xFF\":1} \xFF");
  EXPECT_EQ(named.Int("n" + kFFFD), 1);
  EXPECT_TRUE(named.Ok());
  // Outside strings a bad byte is still a syntax error.
  EXPECT_FALSE(ParseFirst("{\"a\":1\xFF}"));
  EXPECT_FALSE(Parse("{} \xFF"));
}

TEST(JSON, ParseWantsOneWholeValue) {
  EXPECT_TRUE(Parse(" {\"a\":1} \n"));
  EXPECT_FALSE(Parse("{\"a\":1} {}"));
  EXPECT_TRUE(ParseFirst("{\"a\":1} {}"));
  EXPECT_FALSE(Parse(""));
}

TEST(JSON, ARepeatedNameKeepsItsFirstPlaceAndItsLastValue) {
  // As if each occurrence were assigned in turn, in objects of every size
  // (large ones settle their repeats by sorting, small ones the same way).
  for (size_t fillers : {0u, 3u, 40u}) {
    std::string body = R"({"b":1,"a":{"x":"first"})";
    for (size_t i = 0; i < fillers; ++i)
      body += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(,"a":[2],"c":3,"b":"last"})";
    Result<Value> parsed = Parse(body);
    ASSERT_TRUE(parsed) << body;
    std::vector<std::string> names;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) names.push_back(it.key());
    ASSERT_EQ(names.size(), fillers + 3) << body;
    EXPECT_EQ(names[0], "b");
    EXPECT_EQ(names[1], "a");
    EXPECT_EQ(names.back(), "c");
    EXPECT_EQ((*parsed)["b"], "last");
    EXPECT_EQ((*parsed)["a"], Value::array({2}));
  }
}

TEST(JSON, ReaderLooksUpLargeObjectsLikeSmallOnes) {
  std::string body = "{";
  for (int i = 0; i < 200; ++i)
    body += "\"member" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  body += R"("Secret":"first","SECRET":"second","name":"x","NAME":null,"count":"7"})";
  Reader in(body);
  EXPECT_EQ(in.Secret("secret").View(), "second");
  EXPECT_EQ(in.String("name"), "x");  // a null match is skipped
  EXPECT_EQ(in.Int("member150"), 150);
  EXPECT_EQ(in.Int("MEMBER7"), 7);
  EXPECT_EQ(in.String("missing"), "");
  EXPECT_EQ(in.Member("member199"), 199);
  EXPECT_TRUE(in.Ok());
  (void)in.Int("count");  // a text where a number belongs
  EXPECT_FALSE(in.Ok());
}

TEST(JSON, ManyShortMembersParseWhole) {
  // About a mebibyte of one-letter members (many repeated): parsed in time
  // proportional to its size, with every name settled.
  std::string body = "{";
  for (int i = 0; i < 110000; ++i) {
    body += "\"";
    body += static_cast<char>('a' + i % 26);
    body += std::to_string(i % 1000);
    body += "\":1,";
  }
  body += "\"end\":2}";
  Result<Value> parsed = Parse(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 13001u);  // 26 letters and 1000 numbers meet in 13000 names
  EXPECT_EQ((*parsed)["end"], 2);
  Reader in(body);
  EXPECT_EQ(in.Int("END"), 2);
}

TEST(JSON, StrictParseRefusesInvalidUtf8) {
  EXPECT_TRUE(ParseStrict(R"({"a":"\u00e9t\u00e9"})"));
  EXPECT_FALSE(ParseStrict("{\"a\":\"\xFF\"}"));
  EXPECT_TRUE(Parse("{\"a\":\"\xFF\"}"));
}

TEST(JSON, AppendMemberAddsInOrder) {
  Value object = Value::object();
  for (const char* name : {"z", "a", "m"}) AppendMember(object, name, name);
  EXPECT_EQ(Marshal(object), R"({"z":"z","a":"a","m":"m"})");
}

}  // namespace
}  // namespace qor99::json
