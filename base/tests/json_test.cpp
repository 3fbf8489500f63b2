#include "vory/base/json_helpers.h"

#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vory/base/error.h"

namespace vory::json {
namespace {

TEST(Json, F32ShortestForm) {
  struct Case {
    const char* name;
    float value;
    const char* text;
  };
  const Case kCases[] = {
      {"tenth", 0.1f, "0.1"},
      {"whole", 1.0f, "1.0"},
      {"negative", -2.5f, "-2.5"},
      {"zero", 0.0f, "0.0"},
      {"negative_zero", -0.0f, "-0.0"},
      {"large_whole", 16777216.0f, "16777216.0"},
      {"fraction", 123456.7f, "123456.7"},
      {"small", 0.00012f, "0.00012"},
      {"tiny", 1.5e-7f, "1.5e-7"},
      {"huge", 1e20f, "1e20"},
      {"max", std::numeric_limits<float>::max(), "3.4028235e38"},
      {"denormal_min", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"nan", std::numeric_limits<float>::quiet_NaN(), "null"},
      {"inf", std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_f32(c.value), c.text);
  }
}

TEST(Json, F32ValuesRoundTripAndDumpShort) {
  // Every written form reads back as the same float.
  for (float v : {0.1f, 0.3f, 1.0f / 3.0f, 2.7182817f, 1e-30f, 6.02e23f, 0.95f}) {
    const std::string text = format_f32(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
  OrderedJson o;
  o["score"] = f32(0.1f);
  o["nan"] = f32(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(dump_compact(o), R"({"score":0.1,"nan":null})");
}

TEST(Json, OrderedWriterKeepsInsertionOrderAndReplacesBadUtf8) {
  OrderedJson o;
  o["type"] = "SESSION_STARTED";
  o["session_id"] = "s1";
  o["meetingId"] = "m1";
  o["path"] = std::string("a\xff") + "b";
  EXPECT_EQ(dump_compact(o),
            "{\"type\":\"SESSION_STARTED\",\"session_id\":\"s1\",\"meetingId\":\"m1\","
            "\"path\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(Json, CaseNames) {
  EXPECT_EQ(camel_case("started_at_ms"), "startedAtMs");
  EXPECT_EQ(camel_case("id"), "id");
  EXPECT_EQ(snake_case("meetingId"), "meeting_id");
  EXPECT_EQ(snake_case("startedAtMs"), "started_at_ms");
  EXPECT_EQ(snake_case("id"), "id");
}

TEST(Json, ReaderFindsBothNamesAndDefaults) {
  const Json doc = parse(R"({"meetingId":"m1","started_at_ms":42,"title":null,"score":1,
                             "flags":{"isLive":true},"tags":["a","b"],"ids":[1,2]})");
  const JsonReader r(doc);
  EXPECT_EQ(r.str("meeting_id"), "m1");
  EXPECT_EQ(r.str("meetingId"), "m1");
  EXPECT_EQ(r.i64("startedAtMs"), 42);
  EXPECT_EQ(r.str("title", "Untitled"), "Untitled");  // null takes the default
  EXPECT_FALSE(r.opt_str("title"));
  EXPECT_FALSE(r.opt_i64("missing"));
  EXPECT_EQ(r.f64("score"), 1.0);  // an integer reads as a number
  EXPECT_TRUE(r.object("flags").boolean("is_live"));
  EXPECT_FALSE(r.object("nothing").boolean("is_live"));
  EXPECT_EQ(r.str_array("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.i64_array("ids"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(r.str_array("missing").empty());
  // A value that is not an object reads as one without fields.
  const Json list = Json::array();
  EXPECT_EQ(JsonReader(list).i64("x", 5), 5);
}

TEST(Json, ReaderRefusesWrongTypes) {
  const Json doc = parse(R"({"id":5,"n":"7","big":18446744073709551615,"f":1.5,"tags":[1]})");
  const JsonReader r(doc);
  try {
    (void)r.str("id");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "field `id`: expected a string, got number");
  }
  EXPECT_THROW((void)r.i64("n"), Error);
  EXPECT_THROW((void)r.i64("big"), Error);
  EXPECT_THROW((void)r.i64("f"), Error);
  EXPECT_THROW((void)r.str_array("tags"), Error);
  EXPECT_THROW((void)r.object("id"), Error);
}

TEST(Json, StrictParseRefusesDuplicatesAndTrailingText) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"plain", R"({"a":1,"b":[1,{"c":2}]})", nullptr},
      {"same_key_in_siblings", R"([{"a":1},{"a":2}])", nullptr},
      {"top_duplicate", R"({"a":1,"a":2})", "duplicate key \"a\" at /"},
      {"nested_duplicate", R"({"items":[{"id":1},{"id":2,"id":3}]})", "duplicate key \"id\" at /items/1"},
      {"deep_duplicate", R"({"a":{"b":{"c":1,"c":1}}})", "duplicate key \"c\" at /a/b"},
      {"trailing_text", R"({"a":1} x)", "invalid JSON"},
      {"second_value", R"({"a":1}{"b":2})", "invalid JSON"},
      {"trailing_blanks", "{\"a\":1} \n\t", nullptr},
      {"bad_utf8", "\"\xff\"", "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"number_past_double", "[99999999999999999e999]", "invalid JSON"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_EQ(parse_strict(c.text), Json::parse(c.text));
      continue;
    }
    try {
      (void)parse_strict(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A NUL byte ends nothing: text after it is not dropped, in any reader. A number past the range of a
  // double is refused by the ordinary parse too, as an error and not as an escaping exception.
  using namespace std::string_literals;
  for (const std::string& text : {"{\"a\":1}\0junk"s, "{\"a\":1}\0"s, "[1,\0 2]"s}) {
    EXPECT_THROW((void)parse(text), Error);
    EXPECT_THROW((void)parse_strict(text), Error);
    EXPECT_FALSE(try_parse(text));
  }
  EXPECT_FALSE(try_parse("{\"n\":99999999999999999e999}"));
  EXPECT_THROW((void)parse("1e999"), Error);
  // The ordinary parse lets the last duplicate win.
  EXPECT_EQ(parse(R"({"a":1,"a":2})")["a"], 2);
  EXPECT_EQ(dump_compact(parse_strict_ordered(R"({"z":1,"a":[true,null,"x"]})")), R"({"z":1,"a":[true,null,"x"]})");
}

// A document from outside may nest without end; the readers stop at kMaxDepth instead of handing on a
// value that overflows the stack the first time it is copied or written.
TEST(Json, ReadersRefuseNestingBeyondTheLimitWithoutOverflowing) {
  auto nested = [](std::size_t levels, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"a":)" : "[";
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string deep = nested(100'000, objects);
    for (auto reader : {+[](std::string_view t) { (void)parse(t); }, +[](std::string_view t) { (void)parse_strict(t); },
                        +[](std::string_view t) { (void)parse_strict_ordered(t); }}) {
      try {
        reader(deep);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid JSON: nested deeper than 512 levels");
      }
    }
    EXPECT_FALSE(try_parse(deep));
    // At the limit a document is read, and can be copied and written like any other.
    const Json deepest = parse_strict(nested(kMaxDepth, objects));
    const Json copy = deepest;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(dump_compact(copy), nested(kMaxDepth, objects));
    EXPECT_EQ(parse(nested(kMaxDepth, objects)), deepest);
    EXPECT_THROW((void)parse(nested(kMaxDepth + 1, objects)), Error);
  }
}

}  // namespace
}  // namespace vory::json
