/*
 * Loads small YAML texts and compares the resulting Json, then dumps a Json and checks both the
 * text and that loading it gives the value back. The dump test leans on load for that second half,
 * so a change in how scalars resolve can show up there too.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/yaml.h"

namespace velmora::platform::yaml {
namespace {

TEST(Yaml, ScalarsResolveAsYaml11) {
  // Unquoted text is typed by YAML 1.1 rules: 010 is octal, so 8, and 1e5 without a dot stays a
  // string. Dates stay strings as well, and a repeated key keeps its last value.
  struct Case {
    const char* text;
    Json expected;
  } cases[] = {
      {"a: yes", Json{{"a", true}}},
      {"a: Off", Json{{"a", false}}},
      {"a: ~", Json{{"a", nullptr}}},
      {"a:", Json{{"a", nullptr}}},
      {"a: 0x1F", Json{{"a", 31}}},
      {"a: 1_000", Json{{"a", 1000}}},
      {"a: 010", Json{{"a", 8}}},
      {"a: 1.5", Json{{"a", 1.5}}},
      {"a: '1.5'", Json{{"a", "1.5"}}},
      {"a: 1e5", Json{{"a", "1e5"}}},
      {"a: \"yes\"", Json{{"a", "yes"}}},
      {"a: 6379", Json{{"a", 6379}}},
      {"a: -3", Json{{"a", -3}}},
      {"a: 2026-12-19", Json{{"a", "2026-12-19"}}},
      {"a: [1, b]", Json{{"a", Json::array({1, "b"})}}},
      {"a: &x 5\nb: *x", Json{{"a", 5}, {"b", 5}}},
      {"a: 1\na: 2", Json{{"a", 2}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(load(tc.text), tc.expected) << tc.text;
  EXPECT_TRUE(load("").is_null());
  EXPECT_TRUE(std::isinf(load("a: .inf")["a"].get<double>()));
}

TEST(Yaml, RejectsInvalidDocumentsAndTags) {
  EXPECT_THROW(load("a: [unclosed"), Error);
  // A tag asking for a Python object must be refused, not read as plain text.
  EXPECT_THROW(load("a: !!python/object:os.system ls"), Error);
  EXPECT_THROW(load_file("/nonexistent/velmora.yaml"), Error);
}

TEST(Yaml, DumpIsBlockStyleAndReadsBack) {
  Json v = Json::object();
  v["version"] = "1.0";
  v["name"] = "demo";
  v["port"] = 7712;
  v["ratio"] = 0.25;
  v["tiny"] = 1e-05;
  v["flag"] = false;
  v["none"] = nullptr;
  v["list"] = Json::array({"a", Json{{"k", 1}, {"j", "x"}}, Json::array({1, 2})});
  v["empty_map"] = Json::object();
  v["empty_list"] = Json::array();
  v["nested"] = Json{{"inner", Json{{"deep", "yes"}}}};
  // Many of these would turn into another type or into structure if dumped bare: 123 into a
  // number, [x] into a list, key: into a map.
  v["tricky"] = Json::array({"", "yes", "null", "123", " lead", "a: b", "#x", "- y", "it's", "line\nbreak", "tab\tin",
                             "ü unicode", "1e5", "~", "0x10", "[x]", "key:"});
  std::string text = dump(v);
  // rfind from position 0 matches at the start only, so this also fixes the key order.
  EXPECT_EQ(text.rfind("version: '1.0'\nname: demo\nport: 7712\n", 0), 0u) << text;
  EXPECT_NE(text.find("list:\n- a\n- k: 1\n  j: x\n- - 1\n  - 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("empty_map: {}\n"), std::string::npos);
  EXPECT_NE(text.find("nested:\n  inner:\n    deep: 'yes'\n"), std::string::npos) << text;
  EXPECT_EQ(load(text), v) << text;

  DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(dump(Json{{"b", 1}, {"a", 2}}, sorted), "a: 2\nb: 1\n");
  EXPECT_EQ(load(dump(Json::array({Json::object(), Json::array()}))), Json::array({Json::object(), Json::array()}));
}

}  // namespace
}  // namespace velmora::platform::yaml
