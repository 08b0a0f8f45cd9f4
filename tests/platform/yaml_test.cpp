#include "platform/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/json.h"

namespace yaml = velmora::platform::yaml;
namespace pjson = velmora::platform::json;
using velmora::Json;

namespace {

// Expected values are what Python's yaml.safe_load gives for the same text.
TEST(YamlLoad, ScalarsResolveAsYaml11) {
  const std::pair<const char*, Json> cases[] = {
      {"yes", true},        {"No", false},      {"on", true},
      {"OFF", false},       {"True", true},     {"y", "y"},
      {"n", "n"},           {"~", nullptr},     {"null", nullptr},
      {"", nullptr},        {"0x1F", 31},       {"0o17", "0o17"},
      {"1_000", 1000},      {"017", 15},        {"0b101", 5},
      {"+12", 12},          {"-0", 0},          {"190:20:30", 685230},
      {"09", "09"},         {"1.5", 1.5},       {"1e5", "1e5"},
      {"1.0e+5", 100000.0}, {"3.", 3.0},        {".5", 0.5},
      {"'123'", "123"},     {"\"yes\"", "yes"}, {"2026-12-19", "2026-12-19"},
      {"!!str 12", "12"},   {"!!int \"7\"", 7}, {"99999999999999999999", "99999999999999999999"},
  };
  for (const auto& [text, expected] : cases) {
    Json v = yaml::load(std::string("v: ") + text)["v"];
    EXPECT_EQ(v, expected) << text << " -> " << v.dump();
    EXPECT_EQ(v.type(), expected.type()) << text;
  }
  EXPECT_TRUE(std::isinf(yaml::load("v: .inf")["v"].get<double>()));
  EXPECT_LT(yaml::load("v: -.Inf")["v"].get<double>(), 0);
  EXPECT_TRUE(std::isnan(yaml::load("v: .NaN")["v"].get<double>()));
}

// The resolution rules of plain scalars as YAML 1.1 writes them, as regular expressions: an
// independent reference for the loader's scanners, checked on many near misses of each rule.
struct Yaml11Rules {
  std::regex null_word{"~|null|Null|NULL|"};
  std::regex bool_word{"yes|Yes|YES|true|True|TRUE|on|On|ON|no|No|NO|false|False|FALSE|off|Off|OFF"};
  std::regex int_text{
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"};
  std::regex float_text{
      "[-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"};
  std::regex timestamp_text{
      "[0-9]{4}-[0-9]{2}-[0-9]{2}|"
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?"};
  bool resolves(const std::string& s) const {
    return std::regex_match(s, null_word) || std::regex_match(s, bool_word) || std::regex_match(s, int_text) ||
           std::regex_match(s, float_text);
  }
};

// Texts made from `seeds` by up to three random edits (drop, insert or repeat a character of
// `alphabet`), the seeds themselves included: most are near misses of a rule.
std::vector<std::string> near_misses(const std::vector<std::string>& seeds, const std::string& alphabet, int count) {
  std::mt19937 rng(52);
  std::vector<std::string> out(seeds);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int k = 0; k < count; ++k) {
    std::string s = seeds[pick(seeds.size())];
    for (std::size_t edits = pick(4); edits > 0; --edits) {
      const std::size_t at = pick(s.size() + 1);
      switch (pick(3)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        default:
          if (at < s.size()) s.insert(at, 1, s[at]);
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(YamlLoad, PlainScalarsResolveByTheYaml11Rules) {
  const Yaml11Rules rules;
  const auto texts =
      near_misses({"0b101", "017",    "0",      "+12",   "1_000", "0x1F", "190:20:30", "1.5", "-1.0e+5", "3.",
                   ".5",    "._5e-3", "1:30.5", "-.inf", ".NaN",  "~",    "null",      "yes", "Off",     "1e5"},
                  "0123456789_:.-+ebxEaAfFinNIlu~", 20000);
  for (const std::string& s : texts) {
    // Texts YAML reads as something other than a plain scalar of their own.
    if (s.empty() || s.size() > 10 || s == "-" || s[0] == ':' || s.back() == ':') continue;
    Json v;
    try {
      v = yaml::load("v: " + s)["v"];
    } catch (const std::exception&) {
      // A number the rules accept whose digits are all underscores ("0b_") cannot be read.
      EXPECT_TRUE(std::regex_match(s, rules.int_text) || std::regex_match(s, rules.float_text)) << s;
      continue;
    }
    if (std::regex_match(s, rules.null_word))
      EXPECT_TRUE(v.is_null()) << s;
    else if (std::regex_match(s, rules.bool_word))
      EXPECT_TRUE(v.is_boolean()) << s;
    else if (std::regex_match(s, rules.int_text))
      EXPECT_TRUE(v.is_number_integer()) << s << " -> " << v.dump();
    else if (std::regex_match(s, rules.float_text))
      EXPECT_TRUE(v.is_number_float()) << s << " -> " << v.dump();
    else
      EXPECT_EQ(v, Json(s)) << s;
  }
}

// The writer quotes text that Python would read as a date or a date-time, and nothing else of it.
TEST(YamlDump, QuotesExactlyTheTextsThatReadAsTimestamps) {
  const Yaml11Rules rules;
  const auto texts = near_misses({"2026-12-19", "2026-1-9T1:02:03", "2026-12-19 10:02:03.5 +01:00",
                                  "2026-12-19t10:02:03Z", "2026-12-19  1:02:03-5", "2026-12-19T10:02:03.123-05:30"},
                                 "0123456789-:.TtZ+ ", 20000);
  int timestamps = 0;
  for (const std::string& s : texts) {
    // Texts the writer quotes for another reason.
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':' || s.find(": ") != std::string::npos ||
        s.front() == '-' || s.front() == ':' || s.rfind("...", 0) == 0 || rules.resolves(s))
      continue;
    const bool timestamp = std::regex_match(s, rules.timestamp_text);
    timestamps += timestamp ? 1 : 0;
    EXPECT_EQ(yaml::dump(Json{{"v", s}}) != "v: " + s + "\n", timestamp) << s;
  }
  EXPECT_GT(timestamps, 100);  // the edits left many seeds timestamps
}

TEST(YamlLoad, StructureAliasesMergesAndKeys) {
  Json v = yaml::load(
      "base: &b {x: 1, y: 2}\n"
      "other:\n  <<: *b\n  y: 3\n  z: 4\n"
      "list: &l [1, 2]\ncopy: *l\n"
      "m:\n  <<: [{a: 1, b: 1}, {b: 2, c: 2}]\n  c: 3\n"
      "dup: 1\ndup: 2\n"
      "1: one\n1.5: f\nempty:\nseq:\n- a\n- - b\n");
  EXPECT_EQ(pjson::dumps(v),
            R"({"base": {"x": 1, "y": 2}, "other": {"x": 1, "y": 3, "z": 4}, "list": [1, 2], "copy": [1, 2], )"
            R"("m": {"b": 1, "c": 3, "a": 1}, "dup": 2, "1": "one", "1.5": "f", "empty": null, "seq": ["a", ["b"]]})");
  EXPECT_TRUE(yaml::load("").is_null());
  EXPECT_TRUE(yaml::load("# only a comment\n").is_null());
  EXPECT_EQ(yaml::load("- 1\n- x\n"), Json::array({1, "x"}));
  EXPECT_EQ(yaml::load("text: |\n  line1\n  line2\n")["text"], "line1\nline2\n");
}

TEST(YamlLoad, InvalidDocumentsAndUnsafeTagsThrow) {
  for (const char* bad : {"a: [1, 2", "a: b: c", "key: 'unterminated", "a:\n  - 1\n b: 2",
                          "!!python/object:os.system x", "a: !!binary aGVsbG8="}) {
    EXPECT_THROW(yaml::load(bad), yaml::Error) << bad;
  }
  // Nested aliases that would expand to about a billion values are refused, not built.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  EXPECT_THROW(yaml::load(laughs), yaml::Error);
}

TEST(YamlLoadFile, ReadsFilesAndNamesTheFileInErrors) {
  velmora::platform::fs::TempDir dir;
  auto good = dir / "good.yaml";
  std::ofstream(good) << "name: demo\nport: 7687\n";
  EXPECT_EQ(yaml::load_file(good), Json::parse(R"({"name": "demo", "port": 7687})"));
  auto bad = dir / "bad.yaml";
  std::ofstream(bad) << "a: [1\n";
  try {
    yaml::load_file(bad);
    FAIL();
  } catch (const yaml::Error& e) {
    EXPECT_NE(std::string(e.what()).find("bad.yaml"), std::string::npos) << e.what();
  }
  EXPECT_THROW(yaml::load_file(dir / "missing.yaml"), yaml::Error);
}

TEST(YamlDump, BlockStyleAsPythonWritesIt) {
  Json x = Json::parse(R"({"name": "demo", "main_agent": {"created_from": "scratch", "name": "workspace/demo"},
      "tool_agents": [], "empty": {}, "list": [1, "two", {"a": 1, "b": [1, 2]}, [3, 4]], "version": "1.0",
      "f": 1e-05, "t": true, "n": null, "s": "yes", "e": "", "ts": "2026-12-19T03:42:57", "colon": "a: b",
      "dash": "-x", "u": "é"})");
  EXPECT_EQ(yaml::dump(x),
            "name: demo\n"
            "main_agent:\n  created_from: scratch\n  name: workspace/demo\n"
            "tool_agents: []\n"
            "empty: {}\n"
            "list:\n- 1\n- two\n- a: 1\n  b:\n  - 1\n  - 2\n- - 3\n  - 4\n"
            "version: '1.0'\n"
            "f: 1.0e-05\n"
            "t: true\n"
            "n: null\n"
            "s: 'yes'\n"
            "e: ''\n"
            "ts: '2026-12-19T03:42:57'\n"
            "colon: 'a: b'\n"
            "dash: -x\n"
            "u: é\n");
  yaml::DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(yaml::dump(Json::parse(R"({"b": {"z": 1, "a": 2}, "a": 1})"), sorted), "a: 1\nb:\n  a: 2\n  z: 1\n");
  EXPECT_EQ(yaml::dump(Json("abc")), "abc\n...\n");
  EXPECT_EQ(yaml::dump(Json("yes")), "'yes'\n");
  EXPECT_EQ(yaml::dump(Json::object()), "{}\n");
  EXPECT_EQ(yaml::dump(Json::array()), "[]\n");
  EXPECT_EQ(yaml::dump(Json(nullptr)), "null\n...\n");
}

TEST(YamlDump, TrickyValuesReadBackUnchanged) {
  const Json values = Json::array({
      "yes",
      "No",
      "on",
      "y",
      "123",
      "0x1F",
      "1_000",
      "1.5",
      "1e5",
      ".inf",
      "-.inf",
      ".nan",
      "null",
      "~",
      "",
      " lead",
      "trail ",
      "  ",
      "a: b",
      "a:",
      ":",
      "-",
      "- x",
      "-x",
      "?",
      "? x",
      "?x",
      ":x",
      "#x",
      "a #b",
      "a#b",
      "&anchor",
      "*alias",
      "!tag",
      "|",
      ">",
      "'",
      "\"",
      "it's",
      "say \"hi\"",
      "%x",
      "@x",
      "`x",
      "[x]",
      "{x}",
      "a, b",
      "<<",
      "=",
      "---",
      "...",
      "--- x",
      "2026-12-19",
      "2026-12-19 03:42:57",
      "12:30",
      "1:2:3",
      "line1\nline2",
      "trailing newline\n",
      "\n",
      "tab\there",
      "bell\x07",
      "del\x7f",
      "back\\slash",
      "é ü 😀",
      "0o17",
      "+1",
      "-0",
      "True",
      "FALSE",
      "Null",
      "NULL",
      "a\r\nb",
      1,
      -7,
      0,
      1.5,
      -0.25,
      1e-05,
      1e16,
      1e300,
      true,
      false,
      nullptr,
      Json::object(),
      Json::array(),
      Json::array({Json::array(), Json::object()}),
      Json::parse(R"({"": 1, "yes": "no", "1": [1, {"k": "v"}], "a: b": {"c": []}, "nested": [[1, 2], [3]]})"),
  });
  for (const auto& v : values) {
    Json doc = {{"k", v}};
    std::string text = yaml::dump(doc);
    Json back;
    ASSERT_NO_THROW(back = yaml::load(text)) << text;
    EXPECT_EQ(back, doc) << text;
    EXPECT_EQ(yaml::load(yaml::dump(Json::array({v}))), Json::array({v})) << yaml::dump(Json::array({v}));
    // As a key, too (keys are always text).
    if (v.is_string()) {
      Json keyed = {{v.get<std::string>(), 1}};
      EXPECT_EQ(yaml::load(yaml::dump(keyed)), keyed) << yaml::dump(keyed);
    }
  }
  Json inf = {{"k", INFINITY}, {"m", -INFINITY}};
  EXPECT_EQ(yaml::dump(inf), "k: .inf\nm: -.inf\n");
  EXPECT_TRUE(std::isnan(yaml::load(yaml::dump(Json{{"k", NAN}}))["k"].get<double>()));
}

}  // namespace
