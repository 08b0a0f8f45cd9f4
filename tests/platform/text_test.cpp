#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace text = velmora::platform::text;
using velmora::Json;

namespace {

TEST(TextCodePoints, CountTruncateAndSliceNeverSplitACodePoint) {
  const std::string s = "héllo😀wörld";  // 11 code points
  EXPECT_EQ(text::code_points(s), 11u);
  EXPECT_EQ(text::code_points(""), 0u);
  EXPECT_EQ(text::truncate(s, 6), "héllo😀...");
  EXPECT_EQ(text::truncate(s, 6, ""), "héllo😀");
  EXPECT_EQ(text::truncate(s, 11), s);  // nothing cut: no ellipsis
  EXPECT_EQ(text::truncate(s, 0, ""), "");
  EXPECT_EQ(text::slice(s, 5, 3), "😀wö");
  EXPECT_EQ(text::slice(s, 10, 5), "d");
  EXPECT_EQ(text::slice(s, 20, 5), "");
  // Stray and cut-off bytes count as one each and come through untouched.
  const std::string bad = "a\xff\xe2\x82";
  EXPECT_EQ(text::code_points(bad), 4u);
  EXPECT_EQ(text::truncate(bad, 2, ""), "a\xff");
  EXPECT_EQ(text::slice("\xe2\x82\xac\xe2", 0, 2), "\xe2\x82\xac\xe2");
}

TEST(TextNumbers, PercentAndFixedAsPythonFormats) {
  // Python: f"{x:.0%}", f"{x:.1%}", "%.2f" % x.
  struct Case {
    double x;
    const char *p0, *p1, *f2;
  };
  const Case cases[] = {
      {0.125, "12%", "12.5%", "0.12"},   {0.5, "50%", "50.0%", "0.50"},   {0.005, "0%", "0.5%", "0.01"},
      {1.0, "100%", "100.0%", "1.00"},   {0.375, "38%", "37.5%", "0.38"}, {0.015, "2%", "1.5%", "0.01"},
      {2.675, "268%", "267.5%", "2.67"}, {0.0, "0%", "0.0%", "0.00"},     {-0.125, "-12%", "-12.5%", "-0.12"},
      {1.005, "100%", "100.5%", "1.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percent(c.x), c.p0) << c.x;
    EXPECT_EQ(text::percent(c.x, 1), c.p1) << c.x;
    EXPECT_EQ(text::fixed(c.x, 2), c.f2) << c.x;
  }
  EXPECT_EQ(text::percent(NAN), "nan%");
  EXPECT_EQ(text::percent(INFINITY), "inf%");
  EXPECT_EQ(text::fixed(-INFINITY, 2), "-inf");
}

TEST(TextPyFormat, ConversionsFlagsAndErrors) {
  EXPECT_EQ(text::py_format(
                "%s|%d|%5.1f|%-5s|%r|%%|%05d|%+d|%x|%#x|%X|%o|%e|%g|%.3s|%r",
                {"a", 3.7, 2.25, "ab", "it's", -42, 5, -255, 255, 255, 8, 12345.678, 0.00001234, "abcdef", nullptr}),
            "a|3|  2.2|ab   |\"it's\"|%|-0042|+5|-ff|0xff|FF|10|1.234568e+04|1.234e-05|abc|None");
  EXPECT_EQ(text::py_format("%s %s %s %s %s", {nullptr, true, 1.5, Json::array({1, "a", nullptr}), Json{{"a", 1}}}),
            "None True 1.5 [1, 'a', None] {'a': 1}");
  EXPECT_EQ(text::py_format("%r %r %r", {"say \"hi\"", "a'b\"c", "tab\t\x01é"}),
            "'say \"hi\"' 'a\\'b\"c' 'tab\\t\\x01é'");
  EXPECT_EQ(text::py_format("%10.3e|%-8g|% d|%i|%5s|%.0f|%.0f", {1234.5, 2.5, 3, 7, "é", 0.5, 1.5}),
            " 1.234e+03|2.5     | 3|7|    é|0|2");
  EXPECT_EQ(text::py_format("no conversions", {}), "no conversions");
  EXPECT_THROW(text::py_format("%d", {"x"}), std::invalid_argument);
  EXPECT_THROW(text::py_format("%s %s", {"x"}), std::invalid_argument);
  EXPECT_THROW(text::py_format("%s", {"x", "y"}), std::invalid_argument);
  EXPECT_THROW(text::py_format("%q", {"x"}), std::invalid_argument);
  EXPECT_THROW(text::py_format("50%", {}), std::invalid_argument);
}

TEST(TextCase, LowerUpperStripAsPython) {
  EXPECT_EQ(text::lower("ÀÉÎ ÕÜ ΣΑΣ Ж ABC"), "àéî õü σασ ж abc");
  EXPECT_EQ(text::upper("àéî straße ж abc"), "ÀÉÎ STRASSE Ж ABC");
  EXPECT_EQ(text::lower("İ"), "i\xcc\x87");
  EXPECT_EQ(text::lower("a\xff"
                        "B"),
            "a\xff"
            "b");  // a stray byte is kept as it is
  EXPECT_EQ(text::strip(" \t\n\u00a0\u3000x y\u2003\r\n"), "x y");
  EXPECT_EQ(text::lstrip("  x  "), "x  ");
  EXPECT_EQ(text::rstrip("  x  "), "  x");
  EXPECT_EQ(text::strip("\x1c\x1fx\xc2\x85"), "x");  // U+0085, next line
  EXPECT_EQ(text::strip("x\xa0"), "x\xa0");          // a lone continuation byte is not white space
  EXPECT_EQ(text::strip("   "), "");
}

TEST(TextHelpers, SplitJoinReplaceAndAffixes) {
  EXPECT_EQ(text::split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(text::split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(text::join({}, ", "), "");
  EXPECT_EQ(text::replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(text::replace_all("abc", "", "x"), "abc");
  EXPECT_TRUE(text::starts_with("prefix-x", "prefix"));
  EXPECT_FALSE(text::starts_with("pre", "prefix"));
  EXPECT_TRUE(text::ends_with("file.yaml", ".yaml"));
  EXPECT_FALSE(text::ends_with("l", ".yaml"));
}

}  // namespace
