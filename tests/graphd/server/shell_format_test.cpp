#include <gtest/gtest.h>

#include "graphd/tools/plain_format.h"
#include "graphd/tools/script.h"

namespace velmora::graphd::tools {
namespace {

namespace neo = platform::neo4j;

TEST(ShellScript, SplitsStatementsAndCommands) {
  using K = ScriptItem::Kind;
  struct Case {
    const char* script;
    std::vector<ScriptItem> want;
  } cases[] = {
      {"RETURN 1 as test", {{K::kStatement, "RETURN 1 as test"}}},
      {":begin\nCREATE (:A {s: 'x;y'});\nCREATE (:B {s: \"q\\\";\"});\n:commit\n",
       {{K::kCommand, ":begin"},
        {K::kStatement, "CREATE (:A {s: 'x;y'})"},
        {K::kStatement, "CREATE (:B {s: \"q\\\";\"})"},
        {K::kCommand, ":commit"}}},
      {"MATCH (n)\nWHERE n.`we;ird``x` = 1\nRETURN n;",
       {{K::kStatement, "MATCH (n)\nWHERE n.`we;ird``x` = 1\nRETURN n"}}},
      {"// a comment; with a semicolon\nRETURN 2; /* block ; */ RETURN 3;",
       {{K::kStatement, "RETURN 2"}, {K::kStatement, "RETURN 3"}}},
      {"  ;;\n\n", {}},
      {"RETURN {a: 1} AS m; :rollback", {{K::kStatement, "RETURN {a: 1} AS m"}, {K::kCommand, ":rollback"}}},
  };
  for (const auto& c : cases) {
    const auto got = split_script(c.script);
    ASSERT_EQ(got.size(), c.want.size()) << c.script;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.script;
      EXPECT_EQ(got[i].text, c.want[i].text) << c.script;
    }
  }
}

TEST(ShellFormat, ValuesReadAsTheShellPrintsThem) {
  neo::Node n{1, {"Paper", "Draft"}, neo::Map{{"title", "A \"B\"\nC"}}, "1"};
  neo::Node m{2, {}, {}, "2"};
  neo::Relationship r{5, 2, 1, "CITES", neo::Map{{"w", 1}}, "5", "2", "1"};
  struct Case {
    neo::Value v;
    const char* text;
  } cases[] = {
      {neo::Value(), "NULL"},
      {true, "TRUE"},
      {-42, "-42"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e10, "1.0E10"},
      {1.5e-5, "1.5E-5"},
      {"say \"hi\"\nbye", "\"say \\\"hi\\\"\\nbye\""},
      {neo::List{"A", "B"}, "[\"A\", \"B\"]"},
      {neo::Map{{"a", 1}, {"b", neo::List{}}}, "{a: 1, b: []}"},
      {n, "(:Paper:Draft {title: \"A \\\"B\\\"\\nC\"})"},
      {m, "()"},
      {r, "[:CITES {w: 1}]"},
      {neo::Path{{n, m}, {r}}, "(:Paper:Draft {title: \"A \\\"B\\\"\\nC\"})<-[:CITES {w: 1}]-()"},
      {neo::Date::from_civil(2024, 5, 1), "2024-05-01"},
      {neo::DateTime{0, 0, 0, ""}, "1970-01-01T00:00Z"},
      {neo::LocalTime{1'500'000'000}, "00:00:01.500"},
      {neo::Duration{14, 3, 4 * 3600 + 5 * 60 + 6, 500'000'000}, "P1Y2M3DT4H5M6.5S"},
      {neo::Duration{}, "PT0S"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.v), c.text);
}

}  // namespace
}  // namespace velmora::graphd::tools
