/*
 * Holds the JSON layer to exact text: floats as Python's repr writes them, one-line and indented
 * dumps, and the compact sorted form. Parsing is checked through the call that throws and the one
 * that returns an empty optional. Each test builds its own values, so their order is free.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/json.h"

namespace velmora::platform::json {
namespace {

TEST(Json, FloatsReadAsPythonRepr) {
  // The values sit on both sides of the switch to an exponent: 1e15 and 0.0001 are written out,
  // 1e16 and 1e-05 are not.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {0.0001, "0.0001"},
      {2.5e-7, "2.5e-07"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
  };
  for (const auto& tc : cases) EXPECT_EQ(format_float(tc.value), tc.text) << tc.text;
  EXPECT_EQ(format_float(INFINITY), "inf");
  EXPECT_EQ(format_float(std::nan("")), "nan");
}

TEST(Json, DumpsLikePython) {
  Json v = Json::object();
  // Inserted as b, a, é and expected back in that order, so dumps must not sort keys.
  v["b"] = 1;
  v["a"] = Json::array({1.5, "x", nullptr, true});
  v["é"] = "naïve ☃ 😀";
  EXPECT_EQ(dumps(v), R"({"b": 1, "a": [1.5, "x", null, true], "\u00e9": "na\u00efve \u2603 \ud83d\ude00"})");
  DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(dumps(Json("ü\n\"\x01")), "\"\\u00fc\\n\\\"\\u0001\"");
  EXPECT_EQ(dumps(Json("ü"), raw), "\"ü\"");
  EXPECT_EQ(dump_file_text(Json{{"k", Json::array({1, 2})}, {"e", Json::object()}}),
            "{\n  \"k\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(dumps(Json(std::nan(""))), "NaN");
}

TEST(Json, CanonicalFormSortsEveryLevel) {
  Json v = Json::parse(R"({"z": {"b": 2, "a": [3, {"y": 1, "x": 0}]}, "a": "ß", "m": 0.5})");
  // Keys are sorted inside the array's object too, but the array keeps its element order.
  EXPECT_EQ(canonical(v), R"({"a":"\u00df","m":0.5,"z":{"a":[3,{"x":0,"y":1}],"b":2}})");
}

TEST(Json, ParseErrors) {
  EXPECT_THROW(parse("{oops"), ParseError);
  EXPECT_FALSE(try_parse("").has_value());
  EXPECT_FALSE(try_parse("[1,]").has_value());
  EXPECT_EQ(*try_parse(" [1] "), Json::array({1}));
}

}  // namespace
}  // namespace velmora::platform::json
