#include "platform/table.h"

#include <gtest/gtest.h>

namespace table = velmora::platform::table;

namespace {

struct Case {
  const char* what;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::string expected;
};

TEST(TableSimple, LayoutAlignmentAndWidths) {
  const Case cases[] = {
      {"text left, counts right, two beyond each header",
       {"Name", "Members", "Routing"},
       {{"alpha", "3", "round-robin"}, {"b", "12", "x"}},
       "Name      Members  Routing\n"
       "------  ---------  -----------\n"
       "alpha           3  round-robin\n"
       "b              12  x"},
      {"decimals line up on the point, written in the g form",
       {"Score"},
       {{"1.50"}, {"10"}, {"0.25"}},
       "  Score\n"
       "-------\n"
       "   1.5\n"
       "  10\n"
       "   0.25"},
      {"text cells are trimmed; widths count code points",
       {"Ké", "V"},
       {{" x ", "héllo"}, {"ü", "😀"}},
       "Ké    V\n"
       "----  -----\n"
       "x     héllo\n"
       "ü     😀"},
      {"headers only", {"A", "Bb"}, {}, "A    Bb\n---  ----"},
      {"no headers: dashes above and below, no minimum width",
       {},
       {{"a", "1"}, {"bb", "22"}},
       "--  --\n"
       "a    1\n"
       "bb  22\n"
       "--  --"},
      {"a short row: the missing cell does not make the column text",
       {"A", "B"},
       {{"x"}, {"y", "2"}},
       "A      B\n"
       "---  ---\n"
       "x\n"
       "y      2"},
      {"True/False alone is text, next to integers it is a number",
       {"flag", "mixed"},
       {{"True", "True"}, {"False", "10"}},
       "flag      mixed\n"
       "------  -------\n"
       "True       True\n"
       "False        10"},
      {"fewer headers than columns: they name the rightmost ones",
       {"B"},
       {{"a", "b"}},
       "    B\n"
       "--  ---\n"
       "a   b"},
      {"float forms: exponent, integers among decimals, inf",
       {"v"},
       {{"1e5"}, {"-3"}, {"inf"}},
       "     v\n"
       "------\n"
       "100000\n"
       "    -3\n"
       "   inf"},
      {"numbers with units are text",
       {"Source", "Size"},
       {{"origin", "1.2 MB"}, {"x", "1,000"}},
       "Source    Size\n"
       "--------  ------\n"
       "origin    1.2 MB\n"
       "x         1,000"},
      {"colour codes take no width",
       {"", "Name"},
       {{"\x1b[32m●\x1b[0m", "a"}, {"", "bb"}},
       "    Name\n"
       "--  ------\n"
       "\x1b[32m●\x1b[0m   a\n"
       "    bb"},
      {"a cell of two lines makes a row of two lines",
       {"H", "N"},
       {{"a\nbb", "1"}, {"c", "2"}},
       "H      N\n"
       "---  ---\n"
       "a      1\n"
       "bb\n"
       "c      2"},
  };
  for (const auto& c : cases) EXPECT_EQ(table::format_table(c.headers, c.rows), c.expected) << c.what;
  EXPECT_EQ(table::format_table({}, {}), "");
}

}  // namespace
