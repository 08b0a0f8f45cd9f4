#include "platform/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>

namespace json = velmora::platform::json;
using velmora::Json;

namespace {

// Expected texts are what Python's json module and repr() give for the same values.
const Json& sample() {
  static const Json v = Json::parse(R"({"b": [1, 2.5, {"z": null, "a": true}],
      "a": "\u00e9\ud83d\ude00\u007f\n\"\\", "c": {}, "d": []})");
  return v;
}

TEST(JsonFormatFloat, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {123456789.123, "123456789.123"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {2.5e-5, "2.5e-05"},
      {100.0, "100.0"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_float(value), text) << text;
}

TEST(JsonDumps, DefaultsMatchPythonDumps) {
  EXPECT_EQ(json::dumps(sample()),
            R"({"b": [1, 2.5, {"z": null, "a": true}], "a": "\u00e9\ud83d\ude00\u007f\n\"\\", "c": {}, "d": []})");
  // Without ensure_ascii, text is written as it is (DEL included), only JSON's own escapes remain.
  json::DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json::dumps(sample(), raw),
            "{\"b\": [1, 2.5, {\"z\": null, \"a\": true}], \"a\": \"é😀\x7f\\n\\\"\\\\\", "
            "\"c\": {}, \"d\": []}");
  EXPECT_EQ(json::dumps(Json::array({INFINITY, -INFINITY, NAN})), "[Infinity, -Infinity, NaN]");
  EXPECT_EQ(json::dumps(Json::array({1.0, 1e16, 0.5})), "[1.0, 1e+16, 0.5]");
}

TEST(JsonDumps, IndentAndSeparators) {
  EXPECT_EQ(json::dump_file_text(sample()),
            "{\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"z\": null,\n      \"a\": true\n    }\n  ],\n"
            "  \"a\": \"\\u00e9\\ud83d\\ude00\\u007f\\n\\\"\\\\\",\n  \"c\": {},\n  \"d\": []\n}");
  json::DumpOptions zero;
  zero.indent = 0;
  EXPECT_EQ(json::dumps(Json::parse(R"({"a":[1,{"b":2}]})"), zero), "{\n\"a\": [\n1,\n{\n\"b\": 2\n}\n]\n}");
  json::DumpOptions custom;
  custom.item_sep = ";";
  custom.key_sep = "=";
  custom.sort_keys = true;
  EXPECT_EQ(json::dumps(Json::parse(R"({"b":1,"a":[1,2]})"), custom), R"({"a"=[1;2];"b"=1})");
}

TEST(JsonCanonical, SortsEveryLevelAndEscapesNonAscii) {
  EXPECT_EQ(json::canonical(sample()),
            R"({"a":"\u00e9\ud83d\ude00\u007f\n\"\\","b":[1,2.5,{"a":true,"z":null}],"c":{},"d":[]})");
  // Keys compare by code point, as Python sorts str: "Z" < "a" < "é".
  EXPECT_EQ(json::canonical(Json::parse(R"({"é":1,"a":2,"Z":3})")), R"({"Z":3,"a":2,"\u00e9":1})");
  // Invalid UTF-8 cannot crash the writer and gives valid JSON text.
  std::string bad = "a\xff\xc3";
  auto text = json::canonical(Json(bad));
  EXPECT_EQ(text, R"("a\ufffd\ufffd")");
  EXPECT_TRUE(json::try_parse(json::dumps(Json(bad), json::DumpOptions{-1, false, false, {}, {}})).has_value());
}

// One case per rule of the canonical form; the expected texts are Python's
// json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")).
TEST(JsonCanonical, CaseTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([0.1, 1.0, -0.0, 1e-05, 0.0001, 1e16, 123456789012345.6, 2.5e-300, 1.7976931348623157e308])",
       R"([0.1,1.0,-0.0,1e-05,0.0001,1e+16,123456789012345.6,2.5e-300,1.7976931348623157e+308])"},
      {R"([0, -1, 9007199254740993, 9223372036854775807, -9223372036854775808])",
       R"([0,-1,9007199254740993,9223372036854775807,-9223372036854775808])"},
      {R"(["tab\t cr\r nl\n bs\b ff\f q\" bsl\\ sl/ nul\u0000 us\u001f del\u007f sp "])",
       R"(["tab\t cr\r nl\n bs\b ff\f q\" bsl\\ sl/ nul\u0000 us\u001f del\u007f sp "])"},
      {"[\"\u00e9\u00ff\u0100\u20ac\uffff\"]", R"(["\u00e9\u00ff\u0100\u20ac\uffff"])"},
      {"[\"\U0001F600\"]", R"(["\ud83d\ude00"])"},
      {R"({"b": {"d": [{"z": 1, "a": [true, false, null]}], "c": {}}, "a": [], "A": "", "": 0})",
       R"({"":0,"A":"","a":[],"b":{"c":{},"d":[{"a":[true,false,null],"z":1}]}})"},
      {R"({"\u00e9": 1, "z": 2, "\ud83d\ude00": 3, "\uffff": 4})", R"({"z":2,"\u00e9":1,"\uffff":4,"\ud83d\ude00":3})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(json::canonical(json::parse(input)), expected) << input;
  // An unsigned value made in code (the reader refuses one past the signed range) is written whole.
  EXPECT_EQ(json::canonical(Json::array({std::uint64_t{18446744073709551615u}})), "[18446744073709551615]");
}

// A document big enough to be written by several threads gives the same text, piece by piece,
// with the escapes whose length the measure must count: short ones, \u00XX, pairs.
TEST(JsonCanonical, PiecesJoinToTheCanonicalText) {
  Json doc = Json::object();
  doc["z"] = "last";
  doc["items"] = Json::array();
  doc["small"] = Json::array({1, 2});
  for (int i = 0; i < 5000; ++i)
    doc["items"].push_back(Json{{"id", i},
                                {"text", "caf\u00e9 \"" + std::to_string(i) + "\"\n\x01\x7f\xF0\x9F\x98\x80"},
                                {"f", i / 7.0},
                                {"a", nullptr}});
  doc["more"] = doc["items"];
  for (const Json& value : {doc, doc["items"], Json(Json::object()), Json(Json::array()), Json(3)}) {
    std::string joined;
    size_t announced = 0;
    json::canonical_stream(
        value, [&](size_t n) { announced = n; }, [&](std::string_view piece) { joined += piece; });
    EXPECT_EQ(joined, json::canonical(value));
    EXPECT_EQ(announced, joined.size());
  }
  // A sink that fails ends the stream with its error, the threads joined.
  EXPECT_THROW(json::canonical_stream(
                   doc, [](size_t) {}, [](std::string_view) { throw std::runtime_error("full"); }),
               std::runtime_error);
}

// The threads that write and measure the ranges, run many times while busy loops take the cores
// from them (so that some are run late), hand on the same text every time.
TEST(JsonCanonical, PiecesStayWholeWhenThreadsRunLate) {
  Json doc = Json::array();
  for (int i = 0; i < 3000; ++i)
    doc.push_back(Json{{"id", i}, {"text", std::string(static_cast<size_t>(i % 97), 'x') + "\u00e9"}});
  const std::string expected = json::canonical(doc);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t)
    busy.emplace_back([&] {
      while (!stop) std::this_thread::yield();
    });
  for (int run = 0; run < 100; ++run) {
    std::string joined;
    size_t announced = 0;
    json::canonical_stream(
        doc, [&](size_t n) { announced = n; }, [&](std::string_view piece) { joined += piece; });
    ASSERT_EQ(announced, expected.size()) << "run " << run;
    ASSERT_EQ(joined, expected) << "run " << run;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

// An escaper that goes one character at a time, the reference for the writer (which goes a
// block of 16 or 32 bytes at a time) and for its measure of the text.
std::string escaped_one_by_one(const std::string& s, bool ensure_ascii) {
  std::string out = "\"";
  auto escape = [&](unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "\\u%04x", cp & 0xffff);
    out += buf;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xc0 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf8 ? 4 : 0;
    bool whole = len > 0 && i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (!whole) {  // a byte that starts no sequence: U+FFFD
      if (ensure_ascii)
        escape(0xfffd);
      else
        out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (len == 1) {
      const char* short_escape = c == '"'    ? "\\\""
                                 : c == '\\' ? "\\\\"
                                 : c == '\n' ? "\\n"
                                 : c == '\r' ? "\\r"
                                 : c == '\t' ? "\\t"
                                 : c == '\b' ? "\\b"
                                 : c == '\f' ? "\\f"
                                             : nullptr;
      if (short_escape)
        out += short_escape;
      else if (c < 0x20 || (c == 0x7f && ensure_ascii))
        escape(c);
      else
        out += static_cast<char>(c);
    } else if (!ensure_ascii) {
      out.append(s, i, len);
    } else {
      unsigned cp = c & (0x7fu >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
      if (cp >= 0x10000) {
        escape(0xd800 + ((cp - 0x10000) >> 10));
        escape(0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        escape(cp);
      }
    }
    i += len;
  }
  return out + "\"";
}

// Every kind of byte and sequence at every offset of a block, in texts short enough to live
// inside the string object and long enough to span two blocks of 32; then texts of random bytes.
// The streamed text must announce its own length.
TEST(JsonCanonical, BlockWiseWritingAndMeasureMatchAPlainEscaper) {
  const std::string kinds[] = {
      "\xC3\xA9", "\xCE\xB2", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"\\\n\r\t\b\f", "\x01\x1f\x7f",     "\xC3",
      "\xE2\x82", "\xC3(",    "\xE2(\xA9",    "\xA9\xA9",         "\xFF\xF8",       "\xF0\x80\x80\x80", "\xED\xA0\x80",
      "\xC0\x80"};
  std::vector<std::string> texts;
  for (size_t pad = 0; pad <= 72; ++pad)
    for (const auto& kind : kinds) texts.push_back(std::string(pad, 'a') + kind + std::string(pad % 7, 'b') + kind);
  std::mt19937 rng(7);
  const char alphabet[] = {'a', ' ', '"', '\\', '\n', '\x01', '\x7f', '\x80', '\xBF', '\xC3', '\xE2', '\xF0', '\xFF'};
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 140, 'x');
    for (char& ch : s) ch = rng() % 3 ? 'a' + static_cast<char>(rng() % 26) : alphabet[rng() % sizeof(alphabet)];
    texts.push_back(s);
  }
  Json all = Json::array();
  for (const auto& s : texts) {
    ASSERT_EQ(json::canonical(Json(s)), escaped_one_by_one(s, true)) << testing::PrintToString(s);
    ASSERT_EQ(json::dumps(Json(s), json::DumpOptions{-1, false, false, {}, {}}), escaped_one_by_one(s, false))
        << testing::PrintToString(s);
    all.push_back(Json{{s, s}});
  }
  std::string joined;
  size_t announced = 0;
  json::canonical_stream(
      all, [&](size_t n) { announced = n; }, [&](std::string_view piece) { joined += piece; });
  EXPECT_EQ(announced, joined.size());
  EXPECT_EQ(joined, json::canonical(all));
}

TEST(JsonParse, ValuesErrorsAndTryParse) {
  Json v = json::parse(R"({"z": 1, "a": [1.0, 2], "z": 3})");
  EXPECT_EQ(json::dumps(v), R"({"z": 3, "a": [1.0, 2]})");  // a repeated key: the last wins, in place
  try {
    json::parse("{\"a\": }");
    FAIL() << "no error";
  } catch (const json::ParseError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("invalid JSON: ", 0), 0u) << what;
    EXPECT_NE(what.find("line 1, column 7"), std::string::npos) << what;
    EXPECT_EQ(what.find("[json.exception"), std::string::npos) << what;
  }
  EXPECT_THROW(json::parse(""), std::runtime_error);
  // Non-finite numbers read back as dumps() writes them; inside strings the words stay text.
  Json nf = json::parse(json::dumps(Json{{"a", NAN}, {"b", Json::array({INFINITY, -INFINITY})}, {"s", "NaN"}}));
  EXPECT_TRUE(std::isnan(nf["a"].get<double>()));
  EXPECT_EQ(nf["b"], Json::array({INFINITY, -INFINITY}));
  EXPECT_EQ(nf["s"], "NaN");
  EXPECT_THROW(json::parse("[NaN, nan]"), json::ParseError);
  EXPECT_FALSE(json::try_parse("[1,").has_value());
  EXPECT_FALSE(json::try_parse("1 2").has_value());
  ASSERT_TRUE(json::try_parse(" [1] ").has_value());
  EXPECT_EQ(*json::try_parse("[1]"), Json::array({1}));
}

// A number past what a double holds is refused like any other text that is no JSON, with a
// short message for both value kinds, whatever stopped the first reading; long numbers within
// range still read.
TEST(JsonParse, NumbersPastADoubleAreInvalidJson) {
  const std::string digits(100000, '9');
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"100,000 digits and a fraction", digits + ".5", "invalid JSON: a number is out of range (100002 characters)"},
      {"inside an object", "{\"n\": -" + digits + "e0}", "invalid JSON: a number is out of range (100003 characters)"},
      {"an exponent", "[1e400]", "invalid JSON: a number is out of range (5 characters)"},
      {"behind NaN", "[NaN, 1e999]", "invalid JSON: a number is out of range (5 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      json::parse(c.text);
      FAIL() << "accepted";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(json::try_parse(c.text).has_value());
    EXPECT_FALSE(json::try_parse<nlohmann::json>(c.text).has_value());
  }
  EXPECT_EQ(json::parse("1" + std::string(300, '0') + ".0").get<double>(), 1e300);
  EXPECT_EQ(json::parse("0." + std::string(100000, '0') + "1").get<double>(), 0.0);
  EXPECT_EQ(json::parse("18446744073709551616.0").get<double>(), 18446744073709551616.0);
}

// An integer no signed 64-bit integer holds is refused, never kept wrapped (unsigned) or rounded
// (a double), for both value kinds and behind Python's words; the two ends of the range read.
TEST(JsonParse, IntegersPastSixtyFourBitsAreInvalidJson) {
  const std::string refused[] = {
      "18446744073709551615",
      "9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "{\"props\": {\"n\": [1, 18446744073709551616]}}",
      "[NaN, 99999999999999999999]",
      std::string(100000, '9'),
      "-" + std::string(100000, '9'),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 60));
    try {
      json::parse(text);
      FAIL() << "accepted";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid JSON: an integer is out of range");
    }
    EXPECT_FALSE(json::try_parse<nlohmann::json>(text).has_value());
  }
  EXPECT_EQ(json::parse("9223372036854775807").get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::parse("[1e19]")[0].get<double>(), 1e19);
}

// Arrays and objects `depth` levels deep around `inner`, alternating.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close += i % 2 == 0 ? "]" : "}";
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

TEST(JsonParse, NestingIsBoundedForBothValueKindsWhateverStoppedTheFirstReading) {
  const std::string limit_error = "invalid JSON: arrays and objects nest deeper than 512 levels";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"at the limit", nested(json::kMaxDepth), true},
      {"one past it", nested(json::kMaxDepth + 1), false},
      {"a look-up reply 300,000 deep", nested(300000), false},
      {"never closed", std::string(300000, '['), false},
      // The words Python writes make the first reading fail; the second must be bounded too.
      {"past it behind NaN", "[NaN, " + nested(json::kMaxDepth) + "]", false},
      {"at it with NaN", nested(json::kMaxDepth, "NaN"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(Json copy = json::parse(c.text));
      EXPECT_TRUE(json::try_parse<nlohmann::json>(c.text).has_value());
      continue;
    }
    try {
      json::parse(c.text);
      FAIL() << "accepted";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), limit_error);
    }
    EXPECT_FALSE(json::try_parse(c.text).has_value());
    EXPECT_FALSE(json::try_parse<nlohmann::json>(c.text).has_value());
  }
  // Many members side by side are no nesting.
  std::string wide = "[" + nested(json::kMaxDepth - 1);
  for (int i = 0; i < 1000; ++i) wide += ", " + nested(json::kMaxDepth - 1);
  EXPECT_EQ(json::parse(wide + "]").size(), 1001u);
}

}  // namespace
